/*
 * Tests of EngineLog, whose lines go to standard output until redirect() points them at a file.
 * redirect creates the folder and file as private to the user and writes a time-stamped start
 * line. Before that, it moves a file over ten mebibytes aside to its rotated name; rotate()
 * applies the same rule later. record_unsupported keeps its own bounded file of requests. The
 * fixture restores standard output after each test, because the redirection is shared state that
 * would otherwise carry into the next test.
 */
#include "engine/EngineLog.h"

#include <regex>
#include <thread>
#include <unistd.h>

#include "base/Text.h"
#include "engine/Paths.h"
#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

using Testing::TempFolder;

// Each test leaves the log on standard output, as it found it.
class EngineLogTest : public testing::Test {
protected:
    void TearDown() override { EngineLog::restore_standard_output(); }
    TempFolder folder;
};

// truncate extends the empty file to the given size, so a file over ten mebibytes is made without
// writing its contents.
void make_file_of_size(const std::string& path, off_t size) {
    Testing::write_text(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

off_t size_of(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST(EngineLogNames, RotatedName) {
    struct Case { std::string path, rotated; };
    // ".1" goes before a lowercase ".log" ending and is appended otherwise. The match is
    // case-sensitive, so "a.LOG" becomes "a.LOG.1", while "/x/.log" becomes "/x/.1.log".
    for (auto& row : std::vector<Case>{
             {"/x/Containers.log", "/x/Containers.1.log"},
             {"/x/engine", "/x/engine.1"},
             {"/x/engine.txt", "/x/engine.txt.1"},
             {"/x/.log", "/x/.1.log"},
             {"/x/a.LOG", "/x/a.LOG.1"},
         }) {
        EXPECT_EQ(EngineLog::rotated_name(row.path), row.rotated);
    }
}

TEST_F(EngineLogTest, RedirectRotatesOnlyAboveTenMebibytes) {
    struct Case { std::string name; off_t size; bool rotated; };
    // The limit is strict: exactly 10485760 bytes stays and one byte more is moved. An unrotated
    // file grows by the start line, so its size ends up above the original size. "c" has no .log
    // ending, so its rotated name is "c.1".
    for (auto& row : std::vector<Case>{
             {"a.log", 10485760, false},
             {"b.log", 10485761, true},
             {"c", 10485761, true},
             {"d.log", 0, false},
         }) {
        std::string path = folder / row.name;
        make_file_of_size(path, row.size);
        EngineLog::redirect(path);
        std::string old = EngineLog::rotated_name(path);
        if (row.rotated) {
            EXPECT_EQ(size_of(old), row.size) << row.name;
            // The fresh file holds only the start line.
            EXPECT_LT(size_of(path), 200) << row.name;
        } else {
            EXPECT_EQ(size_of(old), -1) << row.name;
            EXPECT_GT(size_of(path), row.size) << row.name;
        }
    }
}

TEST_F(EngineLogTest, RotateReplacesTheOlderFile) {
    std::string path = folder / "Containers.log";
    Testing::write_text(folder / "Containers.1.log", "older");
    EngineLog::redirect(path);
    // The older rotated file survives until a rotation replaces it. After rotating, the log file
    // is absent until the next write creates it again.
    EngineLog::rotate();  // small file: kept
    EXPECT_EQ(Testing::read_text(folder / "Containers.1.log"), "older");
    make_file_of_size(path, EngineLog::ROTATE_ABOVE + 1);
    EngineLog::rotate();
    EXPECT_EQ(size_of(folder / "Containers.1.log"), EngineLog::ROTATE_ABOVE + 1);
    EXPECT_EQ(size_of(path), -1);
    // The next line starts a new file.
    EngineLog::write("after");
    EXPECT_NE(Testing::read_text(path).find(" after\n"), std::string::npos);
}

TEST_F(EngineLogTest, RotateWithoutRedirectDoesNothing) {
    std::string path = folder / "x.log";
    make_file_of_size(path, EngineLog::ROTATE_ABOVE + 1);
    // Without a redirect there is no log file to measure, so the large file is left untouched.
    EngineLog::rotate();
    EXPECT_EQ(size_of(path), EngineLog::ROTATE_ABOVE + 1);
}

TEST_F(EngineLogTest, RedirectedLinesCarryATimeStamp) {
    std::string path = folder / "deep/er/Containers.log";
    EXPECT_FALSE(EngineLog::is_redirected());
    EngineLog::redirect(path);
    EXPECT_TRUE(EngineLog::is_redirected());
    EXPECT_EQ(EngineLog::file(), path);
    EngineLog::write("hello there");
    EXPECT_EQ(Testing::mode_of(folder / "deep/er"), 0700u);
    EXPECT_EQ(Testing::mode_of(path), 0600u);
    std::string text = Testing::read_text(path);
    // Time stamps are UTC to the millisecond, followed by a space and the text. The start line
    // names this process's id.
    std::regex expected(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z Torka's container engine starting, pid " +
        std::to_string(::getpid()) + "\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z hello there\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(EngineLogTest, UnredirectedLinesGoToStandardOutput) {
    testing::internal::CaptureStdout();
    // Lines that aren't redirected carry no time stamp.
    EngineLog::write("plain line");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain line\n");
}

TEST_F(EngineLogTest, UnwritableFileLosesTheLineQuietly) {
    std::string path = folder / "gone/Containers.log";
    EngineLog::redirect(path);
    ASSERT_EQ(std::system(("rm -rf '" + folder / "gone" + "'").c_str()), 0);
    // With the folder gone, write neither throws nor recreates the folder or the file.
    EXPECT_NO_THROW(EngineLog::write("lost"));
    EXPECT_FALSE(path_exists(path));
}

TEST_F(EngineLogTest, LinesFromManyThreadsNeverInterleave) {
    std::string path = folder / "Containers.log";
    EngineLog::redirect(path);
    std::vector<std::thread> writers;
    // 4 threads × 200 lines give 800 lines, each 100 copies of a single letter. Any mixing of two
    // writes would break the regex match.
    for (int t = 0; t < 4; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < 200; i++) EngineLog::write(std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& writer : writers) writer.join();
    std::istringstream lines(Testing::read_text(path));
    std::string line;
    int count = 0;
    std::regex whole("\\S+ (a{100}|b{100}|c{100}|d{100})");
    std::getline(lines, line);  // the start line
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        count++;
    }
    EXPECT_EQ(count, 800);
}

// Requests the engine does not support are recorded for its developers; their paths come
// from clients, so they are escaped and the record is bounded.
TEST_F(EngineLogTest, UnsupportedRequestsAreRecordedOneLineEachAndBounded) {
    std::string file = folder / "unsupported.log";
    EngineLog::record_unsupported(file, "GET", "plugins");
    // The newline, carriage return and escape character in the path are written as backslash
    // escapes, so one request stays on one line. The path is written with a leading slash.
    EngineLog::record_unsupported(file, "POST", "x\nGET /forged\r\x1b[2J");
    auto text = read_text_file(file);
    ASSERT_TRUE(text);
    auto lines = split(*text, '\n');
    ASSERT_EQ(lines.size(), 3u);  // two lines and the empty rest after the last newline
    std::regex first(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z GET /plugins)");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" POST /x\\nGET /forged\\r\\x1b[2J")) << lines[1];

    // However many requests come, the record and its one previous file stay near the limit.
    std::string path(1000, 'p');
    // 3 × UNSUPPORTED_LIMIT / 1000 paths of 1000 bytes write about three limits' worth, which
    // forces moves to file + ".1". After that, the current file stays within the limit and the
    // previous file holds more than half of it.
    for (size_t i = 0; i < 3 * EngineLog::UNSUPPORTED_LIMIT / 1000; i++) EngineLog::record_unsupported(file, "GET", path);
    EXPECT_LE(size_of(file), static_cast<off_t>(EngineLog::UNSUPPORTED_LIMIT));
    EXPECT_LE(size_of(file + ".1"), static_cast<off_t>(EngineLog::UNSUPPORTED_LIMIT));
    EXPECT_GT(size_of(file + ".1"), static_cast<off_t>(EngineLog::UNSUPPORTED_LIMIT / 2));
}

}  // namespace
}  // namespace Torka::Containers
