// Helper processes are forked while other threads open files: every descriptor the base
// helpers open must be closed on exec, or a child (QEMU, virtiofsd, passt) inherits it.
#include "base/JsonData.h"
#include "base/LogFile.h"
#include "base/Text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
std::function<void(int fd)> fsync_watch;
}  // namespace

extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    if (fsync_watch) fsync_watch(fd);
    return real(fd);
}

namespace Torka::Containers {
namespace {

using namespace std::chrono_literals;

class FileDescriptorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/torka-descriptors-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
    std::string folder;
};

// The open flags of a descriptor of this process on `path` other than those in `known`,
// once one exists (the code under test opens it on another thread).
std::optional<long> flags_of_other_descriptor(const std::string& path, const std::set<int>& known) {
    for (int waits = 0; waits < 60000; waits++) {
        DIR* listing = ::opendir("/proc/self/fd");
        std::optional<int> found;
        while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || known.count(fd)) continue;
            char target[4096];
            ssize_t length = ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target);
            if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) found = fd;
        }
        if (listing) ::closedir(listing);
        if (found) {
            auto info = read_text_file("/proc/self/fdinfo/" + std::to_string(*found));
            auto at = info ? info->find("flags:") : std::string::npos;
            if (at != std::string::npos) return std::strtol(info->c_str() + at + 6, nullptr, 8);
        }
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

TEST_F(FileDescriptorsTest, ReadTextFileClosesOnExec) {
    std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, so the reader's open returns and its read waits for data.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::optional<std::string> contents;
    std::thread reader([&] { contents = read_text_file(fifo); });
    auto flags = flags_of_other_descriptor(fifo, {writer});
    ASSERT_EQ(::write(writer, "data", 4), 4);
    ::close(writer);
    reader.join();
    ASSERT_TRUE(flags);
    EXPECT_TRUE(*flags & O_CLOEXEC) << std::oct << *flags;
    EXPECT_EQ(contents, "data");
}

TEST_F(FileDescriptorsTest, AppendCappedLineClosesOnExec) {
    std::string fifo = folder + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    // A full pipe makes the helper's write wait while its descriptor is looked at.
    std::string block(65536, 'f');
    size_t filled = 0;
    while (true) {
        ssize_t written = ::write(filler, block.data(), block.size());
        if (written <= 0) break;
        filled += static_cast<size_t>(written);
    }
    std::thread writer([&] { append_capped_line(fifo, "line", 1 << 20); });
    auto flags = flags_of_other_descriptor(fifo, {reader, filler});
    ::close(filler);
    std::string drained;
    char buffer[65536];
    while (drained.size() < filled + 5) {
        ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got > 0) drained.append(buffer, static_cast<size_t>(got));
        else if (got == 0) break;
        else std::this_thread::sleep_for(1ms);
    }
    writer.join();
    ::close(reader);
    ASSERT_TRUE(flags);
    EXPECT_TRUE(*flags & O_CLOEXEC) << std::oct << *flags;
    EXPECT_TRUE(drained.ends_with("line\n"));
}

TEST_F(FileDescriptorsTest, WriteFileAtomicallyClosesOnExec) {
    std::optional<bool> closes_on_exec;
    fsync_watch = [&](int fd) {
        if (!closes_on_exec) closes_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    };
    JsonData::write_file_atomically(folder + "/state.json", "{}", 0600);
    fsync_watch = nullptr;
    ASSERT_TRUE(closes_on_exec);
    EXPECT_TRUE(*closes_on_exec);
    EXPECT_EQ(read_text_file(folder + "/state.json"), "{}");
}

}  // namespace
}  // namespace Torka::Containers
