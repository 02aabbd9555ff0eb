// A container's log when the disk fails it: this executable puts its own write, ftruncate and
// pread in front of the C library's (they forward to it), so a test can make a write to the
// log come up short, make the cut back fail once, and count the bytes a read takes.
#include "containers/ContainerLog.h"

#include "engine/EngineLog.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string faulty_path;                // writes to this file are faulty while set
std::atomic<int> short_writes{0};       // writes that take half of what they are given...
std::atomic<bool> fail_next{false};     // ...and the call after each, which fails with ENOSPC
std::atomic<int> failing_truncates{0};  // how many cuts fail
std::atomic<int64_t> bytes_read{0};     // by pread, over all files

std::string path_of(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length < 0 ? "?" : std::string(target, static_cast<size_t>(length));
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// A faulty write takes half of what it is given, as a disk that fills up does, and the
// call that would write the rest fails with ENOSPC.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (!faulty_path.empty() && path_of(fd) == faulty_path) {
        if (fail_next.exchange(false)) {
            errno = ENOSPC;
            return -1;
        }
        if (short_writes.load() > 0) {
            short_writes--;
            fail_next = true;
            return next(fd, data, size / 2);
        }
    }
    return next(fd, data, size);
}

extern "C" int ftruncate(int fd, off_t length) {
    static auto next = real<int (*)(int, off_t)>("ftruncate");
    if (failing_truncates.load() > 0) {
        failing_truncates--;
        errno = EIO;
        return -1;
    }
    return next(fd, length);
}

extern "C" ssize_t pread(int fd, void* data, size_t size, off_t position) {
    static auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    ssize_t got = next(fd, data, size, position);
    if (got > 0) bytes_read += got;
    return got;
}

namespace Torka::Containers {
namespace {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char pattern[] = "/tmp/container-log-faults-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

std::vector<std::string> everything(ContainerLog& log) {
    std::vector<std::string> all;
    log.stream(0, [&](std::vector<ContainerLogRecord>& records) {
        for (auto& record : records) all.push_back(record.data);
        return true;
    });
    return all;
}

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ContainerLogFaults : public ::testing::Test {
protected:
    void SetUp() override {
        engine_log = folder.path / "engine.log";
        EngineLog::redirect(engine_log.string());
    }
    void TearDown() override {
        EngineLog::restore_standard_output();
        faulty_path.clear();
        short_writes = 0;
        fail_next = false;
        failing_truncates = 0;
    }
    TempFolder folder;
    std::filesystem::path engine_log;
};

// A full disk takes part of an append: the file is cut back to its last whole record, the
// failure is logged, and later appends are read as whole records again.
TEST_F(ContainerLogFaults, AShortWriteIsCutBackAndLogged) {
    std::string path = (folder.path / "c.log").string();
    ContainerLog log(path);
    log.append("a\nb\n", 1);
    int64_t whole = log.end();
    faulty_path = path;
    short_writes = 1;  // half of the next append goes in, the rest fails
    log.append("lost one\nlost two\n", 2);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), whole);
    EXPECT_NE(text_of(engine_log).find("The container log " + path + " couldn't be written"), std::string::npos)
        << text_of(engine_log);
    faulty_path.clear();
    log.append("c\n", 1);
    EXPECT_EQ(everything(log), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
    EXPECT_NE(text_of(engine_log).find("is written again"), std::string::npos);
    EXPECT_EQ(log.tail(1).first.at(0).data, "c\n");
}

// When even the cut fails, nothing is added after the cut record until the cut works.
TEST_F(ContainerLogFaults, ACutThatFailsIsDoneBeforeTheNextAppend) {
    std::string path = (folder.path / "c.log").string();
    ContainerLog log(path);
    log.append("a\n", 1);
    faulty_path = path;
    short_writes = 1;
    failing_truncates = 1;
    log.append("lost\n", 1);
    EXPECT_NE(text_of(engine_log).find("couldn't be cut back"), std::string::npos) << text_of(engine_log);
    faulty_path.clear();
    log.append("b\n", 1);
    EXPECT_EQ(everything(log), (std::vector<std::string>{"a\n", "b\n"}));
}

// `docker logs --tail N` reads about one index step of headers, whatever N and the size of
// the log: it never reads (or holds) the records before the last N.
TEST_F(ContainerLogFaults, TailReadsAboutOneIndexStepWhateverTheCount) {
    std::string path = (folder.path / "c.log").string();
    ContainerLog log(path);
    std::string batch;
    for (int i = 0; i < 8000; i++) batch += std::to_string(i) + std::string(40, '.') + "\n";
    int64_t total = 0;
    for (int round = 0; round < 64; round++) {
        log.append(batch, 1);
        total += 8000;
    }
    ASSERT_GT(log.end(), 24 * 1048576);
    log.tail_range(1);  // the index is made once, by the first append or tail
    for (int64_t count : {int64_t(3), total / 2, total - 1, int64_t(INT32_MAX)}) {
        bytes_read = 0;
        auto [start, end] = log.tail_range(count);
        EXPECT_LE(bytes_read.load(), 2 * ContainerLog::INDEX_SPACING) << count;
        EXPECT_LT(start, end);
    }
    bytes_read = 0;
    auto [records, end] = log.tail(3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].data, "7999" + std::string(40, '.') + "\n");
    EXPECT_LE(bytes_read.load(), 2 * ContainerLog::INDEX_SPACING + 4096);
}

}  // namespace
}  // namespace Torka::Containers
