/*
 * Checks the capped log writer and its escaping. Lines are appended with a newline to a file with
 * mode 0600. Once a line would push the file past the limit, the file moves to a .1 copy,
 * replacing any older one, and then the line is written.
 */
#include "base/LogFile.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {
namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/torka-log-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/unsupported.log";
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
    std::string folder, path;
};

TEST_F(LogFileTest, AppendsLinesToAPrivateFile) {
    append_capped_line(path, "one", 100);
    append_capped_line(path, "two", 100);
    EXPECT_EQ(read_text_file(path), "one\ntwo\n");
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, MovesAFullFileAsideKeepingOnePrevious) {
    const std::string line(9, 'a');  // 10 bytes with its newline
    for (int i = 0; i < 3; i++) append_capped_line(path, line, 30);
    EXPECT_EQ(read_text_file(path)->size(), 30u);  // exactly the limit is kept
    EXPECT_FALSE(read_text_file(path + ".1"));
    // 30 bytes plus these 2 would make 32, over the limit, so the full file becomes .1 and the new
    // file holds only this line.
    append_capped_line(path, "b", 30);
    EXPECT_EQ(read_text_file(path), "b\n");
    EXPECT_EQ(read_text_file(path + ".1")->size(), 30u);
    for (int i = 0; i < 20; i++) append_capped_line(path, line, 30);
    // However much is written, the two files together stay bounded.
    EXPECT_LE(read_text_file(path)->size(), 30u);
    EXPECT_LE(read_text_file(path + ".1")->size(), 30u);
    // Only one previous copy is kept: a later move replaces .1 instead of shifting it to .1.1.
    EXPECT_FALSE(read_text_file(path + ".1.1"));
}

TEST_F(LogFileTest, ALineLongerThanTheLimitStillGoesIn) {
    append_capped_line(path, "first", 10);
    // 51 bytes exceed the limit of 10 by themselves; the old file still moves aside and the whole
    // line is written, not cut.
    append_capped_line(path, std::string(50, 'x'), 10);
    EXPECT_EQ(read_text_file(path), std::string(50, 'x') + "\n");
    EXPECT_EQ(read_text_file(path + ".1"), "first\n");
}

TEST(LogFile, EscapeControlsKeepsOneEntryOnOneLine) {
    // Newline, carriage return and tab get named escapes, and other control bytes, 0x7F included,
    // get a two-digit hex escape. The fourth row passes its length, 19, so the embedded NUL stays
    // in the string.
    const std::pair<std::string, std::string> rows[] = {
        {"containers/json", "containers/json"},
        {"a\nGET /forged", "a\\nGET /forged"},
        {"cr\r lf\n tab\t", "cr\\r lf\\n tab\\t"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
        {"back\\slash", "back\\\\slash"},  // so an escape in the log always came from us
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes above 0x7F are left as they are
    };
    for (const auto& [text, escaped] : rows) {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(escape_controls(text), escaped);
    }
}

}  // namespace
}  // namespace Torka::Containers
