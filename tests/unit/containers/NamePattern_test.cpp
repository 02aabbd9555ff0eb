#include "containers/NamePattern.h"

#include <gtest/gtest.h>

#include <string>

using namespace Torka::Containers;

namespace {

struct SearchCase {
    const char* pattern;
    const char* text;
    bool found;
};

// What clients write in `docker ps --filter name=...`, and the corners of the syntax.
const SearchCase SEARCHES[] = {
    {"web", "web", true},
    {"web", "myweb2", true},
    {"web", "wbe", false},
    {"", "anything", true},
    {"^web", "web2", true},
    {"^web", "myweb", false},
    {"web$", "myweb", true},
    {"web$", "web2", false},
    {"^web$", "web", true},
    {"^web$", "web2", false},
    {"^/web$", "/web", true},
    {"w.b", "wxb", true},
    {"w.b", "wb", false},
    {"w.*b", "wb", true},
    {"w.*b", "w-long-b", true},
    {"^a.*z$", "a-z", true},
    {"^a.*z$", "a-z-", false},
    {"ab+c", "ac", false},
    {"ab+c", "abbbc", true},
    {"colou?r", "color", true},
    {"colou?r", "colour", true},
    {"^(api|web)_[0-9]+$", "web_12", true},
    {"^(api|web)_[0-9]+$", "db_12", false},
    {"^(?:api|web)\\d{2}$", "api42", true},
    {"^(?:api|web)\\d{2}$", "api423", false},
    {"^x{2,3}$", "x", false},
    {"^x{2,3}$", "xx", true},
    {"^x{2,3}$", "xxx", true},
    {"^x{2,3}$", "xxxx", false},
    {"^x{2,}$", "xxxxxxx", true},
    {"[^a-c]", "abc", false},
    {"[^a-c]", "abcd", true},
    {"[]a]", "]", true},
    {"[a-]", "-", true},
    {"^[[:alpha:]_]+$", "my_web", true},
    {"^[[:alpha:]_]+$", "web1", false},
    {"\\.", "a.b", true},
    {"\\.", "ab", false},
    {"a{", "a{", true},   // not a repeat: a literal brace
    {"a{x}", "a{x}", true},
    {"(?i)WEB", "myweb", true},
    {"(?i:W)eb", "web", true},
    {"(?i:W)EB", "web", false},
    {"(?P<n>web)", "web", true},
    {"\\Aweb\\z", "web", true},
    {"^$", "", true},
    {"(a*)*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
    {"(a|aa)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},
    {"^$|^x", "x", true},
};

TEST(NamePattern, SearchesAnywhereWithTheUsualSyntax) {
    for (const SearchCase& row : SEARCHES) {
        std::optional<NamePattern> pattern = NamePattern::compile(row.pattern);
        ASSERT_TRUE(pattern) << row.pattern;
        EXPECT_EQ(pattern->search(row.text), row.found) << row.pattern << " in " << row.text;
    }
}

TEST(NamePattern, RefusesWhatDoesNotCompile) {
    for (const char* pattern : {"(", ")", "a)", "[a", "*a", "a**", "a++", "\\", "\\1", "\\b", "x{3,2}", "x{1001}",
                                "(?x)a", "[z-a]", "[[:nope:]]", "(?P<>a)", "\\Qa\\E"}) {
        EXPECT_FALSE(NamePattern::compile(pattern)) << pattern;
    }
}

TEST(NamePattern, LongAndDeepInputStaysWithinItsLimits) {
    // Too long a pattern, too deep a nesting and a repeat that would spell out too many
    // states are refused rather than compiled.
    EXPECT_FALSE(NamePattern::compile(std::string(NamePattern::LONGEST_PATTERN + 1, 'a')));
    EXPECT_FALSE(NamePattern::compile(std::string(200, '(') + "a" + std::string(200, ')')));
    EXPECT_FALSE(NamePattern::compile("(((a{1000}){1000}){1000})"));

    // A long text is walked without recursion: a backtracking matcher (or libstdc++'s
    // std::regex, which recurses per character) would overflow the stack here.
    std::optional<NamePattern> pattern = NamePattern::compile("^(a|b)*c$");
    ASSERT_TRUE(pattern);
    std::string text(2'000'000, 'a');
    EXPECT_FALSE(pattern->search(text));
    text.back() = 'c';
    EXPECT_TRUE(pattern->search(text));
}

}  // namespace
