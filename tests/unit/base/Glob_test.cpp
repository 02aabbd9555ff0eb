#include "base/Glob.h"

#include <gtest/gtest.h>

#include <string>

namespace Torka::Containers {
namespace {

TEST(Glob, MatchesLikeShellPatternsOverPaths) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    } cases[] = {
        {"alpine", "alpine", true},
        {"alpine", "alpine:latest", false},
        {"alp*", "alpine:3", true},
        {"alp*", "alpine:3/x", false},  // "*" stays inside one path component
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"*", "a/b", false},
        {"*/*", "a/b", true},
        {"*/*", "a/b/c", false},
        {"*:latest", "web:latest", true},
        {"*:latest", "localhost:5000/app:latest", false},
        {"localhost:5000/*", "localhost:5000/app:v1", true},
        {"localhost:5000*", "localhost:5000/app", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY/c", false},
        {"a*/b", "ax/c/b", false},
        {"a*b/c", "axb/d", false},
        {"**", "abc", true},
        {"a?pine", "alpine", true},
        {"a?pine", "apine", false},
        {"a?b", "a/b", false},
        {"[ab]lpine", "blpine", true},
        {"[!a]lpine", "alpine", false},
        {"[!a]lpine", "xlpine", true},
        {"[^a]lpine", "xlpine", true},
        {"[]]x", "]x", true},
        {"[!]]x", "]x", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[a-]", "-", true},
        {"[/]", "/", false},  // no class takes a "/"
        {"[!a]", "/", false},
        {"\\*x", "*x", true},
        {"\\*x", "ax", false},
        {"a\\", "a\\", true},
        {"[abc", "[abc", true},
        {"a.b", "axb", false},
        {"a+b", "a+b", true},
        {"(x)", "(x)", true},
        {"[\\]a", "\\a", true},
        {"x[z-a]", "xb", false},
        // One character is one UTF-8 sequence; a stray byte is a character of its own.
        {"caf?", "caf\xc3\xa9", true},
        {"caf??", "caf\xc3\xa9", false},
        {"[\xc3\xa9]", "\xc3\xa9", true},
        {"[a-\xc3\xbf]", "\xc3\xa9", true},
        {"?", "\xff", true},
        {"[\xc3\xa9]", "\xe9", false},
    };
    for (auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

TEST(Glob, HostilePatternsStayBounded) {
    // Each of these once meant exponential time or a stack overflow in a regular
    // expression engine; here each is one pass of the length product at most.
    std::string many_stars;
    for (int i = 0; i < 300; i++) many_stars += "*a";
    many_stars += "b";
    EXPECT_FALSE(glob_match(many_stars, std::string(GLOB_LONGEST_TEXT, 'a')));
    EXPECT_TRUE(glob_match(many_stars, std::string(GLOB_LONGEST_TEXT - 1, 'a') + "b"));

    std::string classes;
    for (int i = 0; i < 100; i++) classes += "[a-z]*";
    EXPECT_FALSE(glob_match(classes, std::string(GLOB_LONGEST_TEXT - 1, 'a') + "/"));

    // Past the caps nothing matches, however simple.
    EXPECT_FALSE(glob_match(std::string(GLOB_LONGEST_PATTERN + 1, '*'), "a"));
    EXPECT_FALSE(glob_match("*", std::string(GLOB_LONGEST_TEXT + 1, 'a')));
    EXPECT_TRUE(glob_match(std::string(GLOB_LONGEST_PATTERN, '*'), std::string(GLOB_LONGEST_TEXT, 'a')));
    EXPECT_FALSE(glob_match(std::string(100000, '['), "["));
}

}  // namespace
}  // namespace Torka::Containers
