// RunPreparation_test.cpp
#include "RunPreparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Torka::Containers {
namespace {

// Each line is one step whose words are split on single spaces. Percent escapes decode inside a
// word, so %09 and %0A put a tab and a line break into a one-line step. A trailing space, as in
// the "empty" step, gives an empty last word and so empty text.
TEST(RunPreparation, ParsesSteps) {
    auto parse = parse_preparation("root /data/images/k/rootfs /data/containers/c\n"
                                   "file /data/containers/c/hosts 127.0.0.1%09localhost%0A\n"
                                   "file /data/containers/c/empty \n"
                                   "resolver /data/containers/c/resolv.conf ?search%0A=options%20ndots:0\n"
                                   "fresh /home/a,b:c/Bundles/c/config.json 5f1e\n");
    // steps is empty when the text is refused, and error then holds the reason, so the assertion
    // prints why a parse failed.
    ASSERT_TRUE(parse.steps) << parse.error;
    auto& steps = *parse.steps;
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].kind, PreparationStep::ROOT);
    EXPECT_EQ(steps[0].path, "/data/images/k/rootfs");
    EXPECT_EQ(steps[0].folder, "/data/containers/c");
    EXPECT_EQ(steps[1].kind, PreparationStep::FILE);
    EXPECT_EQ(steps[1].text, "127.0.0.1\tlocalhost\n");
    EXPECT_EQ(steps[2].text, "");
    EXPECT_EQ(steps[3].kind, PreparationStep::RESOLVER);
    // The resolver template keeps its ? and = line markers after decoding; the %0A is what splits
    // it into two template lines.
    EXPECT_EQ(steps[3].text, "?search\n=options ndots:0");
    // Only the overlay's paths must keep clear of "," and ":".
    EXPECT_EQ(steps[4].kind, PreparationStep::FRESH);
    // The fresh step takes this path with "," and ":" in it, while a root step refuses "/c:/d" and
    // a ",upperdir=" option.
    EXPECT_EQ(steps[4].path, "/home/a,b:c/Bundles/c/config.json");
    EXPECT_EQ(steps[4].text, "5f1e");
    // Empty input is an empty list and not a refusal, yet an empty line between two steps is
    // refused.
    EXPECT_TRUE(parse_preparation("").steps->empty());
}

TEST(RunPreparation, ParsesStagedMounts) {
    // A share takes three words: an absolute source folder, a decoded relative path inside it, and
    // a staging point under /run/torka/binds/. The double space in the second line leaves the
    // inner path empty, which names the share's root.
    auto parse = parse_preparation("share /home/u src%20dir/a /run/torka/binds/c/0\n"
                                   "share /run/host/share0  /run/torka/binds/c/1\n"
                                   "subpath /data/volumes/v/_data a/b /run/torka/binds/c/2\n");
    ASSERT_TRUE(parse.steps) << parse.error;
    auto& steps = *parse.steps;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].kind, PreparationStep::SHARE);
    EXPECT_EQ(steps[0].folder, "/home/u");
    EXPECT_EQ(steps[0].text, "src dir/a");
    EXPECT_EQ(steps[0].path, "/run/torka/binds/c/0");
    EXPECT_EQ(steps[1].text, "");  // the share's root itself
    EXPECT_EQ(steps[2].kind, PreparationStep::SUBPATH);
    EXPECT_EQ(steps[2].folder, "/data/volumes/v/_data");
    EXPECT_EQ(steps[2].text, "a/b");

    // Each of these must fail with a message. The inner path has to stay relative, may not climb
    // out with "..", and may not hold a decoded line break. The source has to be absolute and free
    // of "..". The point has to lie strictly below the staging folder: "bindsx" shares only the
    // prefix, while the folder itself, with or without its slash, does not count as a point below
    // it.
    for (const char* text : {
             "share /home/u a",                              // no point
             "share /home/u a /run/torka/binds/c/0 x",
             "share /home/u /etc /run/torka/binds/c/0",       // the path inside must be relative
             "share /home/u a/../../etc /run/torka/binds/c/0",
             "subpath /data/volumes/v/_data .. /run/torka/binds/c/0",
             "share /home/u a%0Ab /run/torka/binds/c/0",
             "share relative a /run/torka/binds/c/0",
             "share /home/u/../.. a /run/torka/binds/c/0",
             "share /home/u a /etc/passwd",                    // a point outside the staging folder
             "share /home/u a /run/torka/bindsx/0",
             "share /home/u a /run/torka/binds",
             "share /home/u a /run/torka/binds/",
             "share /home/u a /run/torka/binds/../../etc",
         }) {
        auto bad = parse_preparation(text);
        EXPECT_FALSE(bad.steps) << text;
        EXPECT_FALSE(bad.error.empty()) << text;
    }
}

TEST(RunPreparation, RefusesBadSteps) {
    // Every case here must give no steps and a non-empty error, whatever the step kind.
    for (const char* text : {
             "root /i",                        // a word short
             "root /i /c extra",
             "mount /i /c",                    // unknown step
             "root /i relative",
             "root /i,upperdir=/x /c",        // would add overlay options
             "root /i /c:/d",
             "file /c/../etc/passwd x",
             "file /c/ x",                     // a folder
             "file /c/h%zz x",
             "file /c/h%00 x",
             "resolver relative x",
             "fresh /b/config.json ",          // no marker
             "fresh /b/../config.json m",
             "root /i /c\n\nfile /c/h x",     // an empty line
         }) {
        auto parse = parse_preparation(text);
        EXPECT_FALSE(parse.steps) << text;
        EXPECT_FALSE(parse.error.empty()) << text;
    }
}

TEST(RunPreparation, FillsResolverFiles) {
    // The VM's file: its last line without a line break, and lines that only look alike.
    const std::string vm = "# comment\nsearch corp.example lan\nnameserver 10.0.2.3\nsearch second\n"
                           "  nameserver 9.9.9.9\nnameserver 10.0.2.4";
    struct Row {
        std::string template_text;
        std::optional<std::string> vm_file;
        std::string file;
    } rows[] = {
        {"?nameservers 192.0.2.1\n?search\n", vm, "nameserver 10.0.2.3\nnameserver 10.0.2.4\nsearch corp.example lan\n"},
        // Without a VM file, or without servers in it: the fallback, and no search line.
        {"?nameservers 192.0.2.1\n?search\n", std::nullopt, "nameserver 192.0.2.1\n"},
        {"?nameservers 192.0.2.1\n?search", "search only\n", "nameserver 192.0.2.1\nsearch only\n"},
        // Given lines are kept as they are, whatever they hold.
        {"=nameserver 127.0.0.11\n?search\n=options ndots:0\n", vm,
         "nameserver 127.0.0.11\nsearch corp.example lan\noptions ndots:0\n"},
        {"=search ?nameservers 1.1.1.1\n=\n", vm, "search ?nameservers 1.1.1.1\n\n"},
        {"", vm, ""},
    };
    for (auto& row : rows) EXPECT_EQ(fill_resolver(row.template_text, row.vm_file), row.file) << row.template_text;
    // The answer is true only for a line that is itself a ? directive; "?x" inside a kept "=" line
    // does not count.
    EXPECT_TRUE(resolver_reads_vm("=a\n?search\n"));
    EXPECT_FALSE(resolver_reads_vm("=nameserver 1.1.1.1\n=search ?x\n"));
}

}  // namespace
}  // namespace Torka::Containers
