/*
 * Tests the engine's process helpers against the real kernel: the exclusive lock file, the
 * open-file limit, the parent-death signal, the private socket folder, path resolution and
 * recognition of Docker socket paths. The lock and signal tests fork children and wait on a pipe
 * or waitpid, so the child's state is settled before the parent checks it. The api socket setting
 * is process-wide, so its test clears it before and after use.
 */
#include "engine/EngineProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/Paths.h"
#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

using Testing::TempFolder;

// The lock file is created with mode 0600 and its descriptor marked close-on-exec. While that
// descriptor is open, a second call in the same process is refused, and closing it frees the lock.
TEST(EngineLock, SecondLockIsRefusedUntilTheFirstCloses) {
    TempFolder folder;
    std::string path = folder / "engine.lock";
    int first = torka_engine_lock(path);
    ASSERT_GE(first, 0);
    EXPECT_EQ(Testing::mode_of(path), 0600u);
    EXPECT_TRUE(::fcntl(first, F_GETFD) & FD_CLOEXEC);
    // The same refusal is compared both with a literal and with -EAGAIN, so both comparisons must
    // hold.
    EXPECT_EQ(torka_engine_lock(path), -11);
    EXPECT_EQ(torka_engine_lock(path), -EAGAIN);
    ::close(first);
    int again = torka_engine_lock(path);
    EXPECT_GE(again, 0);
    ::close(again);
}

// The child takes the lock and reports the result through the pipe before pausing. Killing and
// reaping the child releases the lock, which the parent's next call then gets.
TEST(EngineLock, LockHeldByAnotherProcess) {
    TempFolder folder;
    std::string path = folder / "engine.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = torka_engine_lock(path);
        char byte = fd >= 0 ? 'y' : 'n';
        [[maybe_unused]] auto wrote = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // This blocking read is the synchronisation point; without it the parent could reach the lock
    // before the child does.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(torka_engine_lock(path), -11);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    int fd = torka_engine_lock(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Errors come back as negated errno values rather than as exceptions.
TEST(EngineLock, MissingFolderGivesTheNegatedErrno) {
    TempFolder folder;
    EXPECT_EQ(torka_engine_lock(folder / "missing/engine.lock"), -ENOENT);
    EXPECT_EQ(torka_engine_lock(folder.path()), -EISDIR);
}

// The soft limit is lowered to 64 and then raised again. The expected soft limit is the hard limit
// capped at 1048576, and an unlimited hard limit also maps to that cap. The hard limit must stay
// unchanged, and the saved limits are restored at the end.
TEST(EngineProcessFunctions, RaiseFileLimit) {
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    torka_engine_raise_file_limit();
    rlimit raised;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    rlim_t ceiling = saved.rlim_max == RLIM_INFINITY || saved.rlim_max > 1048576 ? 1048576 : saved.rlim_max;
    EXPECT_EQ(raised.rlim_cur, ceiling);
    EXPECT_EQ(raised.rlim_max, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The child returns its parent-death signal as its exit status, which the parent reads back
// through waitpid.
TEST(EngineProcessFunctions, DieWithParentAsksForSigterm) {
    pid_t child = ::fork();
    if (child == 0) {
        torka_engine_die_with_parent();
        int signal = 0;
        ::prctl(PR_GET_PDEATHSIG, &signal);
        ::_exit(signal);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
}

// Returns the message of a failed prepare_private_folder after checking that its code is SETUP, or
// an empty string on success. This lets the tests compare outcomes as text.
std::string private_folder_failure(const std::string& folder) {
    try {
        prepare_private_folder(folder);
    } catch (const EngineStartError& error) {
        EXPECT_EQ(error.code(), EngineFailureCode::SETUP);
        return error.what();
    }
    return "";
}

// A missing nested path is created, and existing folders with wider bits, including the sticky bit
// in 01707, are narrowed to exactly 0700.
TEST(PreparePrivateFolder, MakesOrTightensTheFolder) {
    TempFolder folder;
    std::string made = folder / "a/b/.torka";
    EXPECT_EQ(private_folder_failure(made), "");
    EXPECT_EQ(Testing::mode_of(made), 0700u);

    std::string open = folder / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    EXPECT_EQ(private_folder_failure(open), "");
    EXPECT_EQ(Testing::mode_of(open), 0700u);

    std::string sticky = folder / "sticky";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01707), 0);
    EXPECT_EQ(private_folder_failure(sticky), "");
    EXPECT_EQ(Testing::mode_of(sticky), 0700u);
}

// A symlink to a folder is refused rather than followed, and a regular file, or a path beneath
// one, fails with the creation error text.
TEST(PreparePrivateFolder, Refusals) {
    TempFolder folder;
    std::string target = folder / "target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    std::string link = folder / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(private_folder_failure(link), "The container engine's socket folder " + link + " isn't a folder.");

    std::string file = folder / "file";
    Testing::write_text(file, "");
    EXPECT_EQ(private_folder_failure(file),
              "The container engine's socket folder couldn't be made at " + file + ": Not a directory.");
    EXPECT_EQ(private_folder_failure(file + "/sub"),
              "The container engine's socket folder couldn't be made at " + file + "/sub: Not a directory.");

    std::string theirs = folder / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    // The ownership case runs only when chown succeeds, which needs privileges; otherwise it is
    // skipped without failing.
    if (::chown(theirs.c_str(), ::getuid() + 12345, static_cast<gid_t>(-1)) == 0) {
        EXPECT_EQ(private_folder_failure(theirs), "The container engine's socket folder " + theirs + " must be yours.");
    }
}

// real_path resolves the longest existing prefix through symlinks and appends the missing
// remainder as given. It also drops "." and a trailing slash, and returns relative, empty or
// wholly missing paths unchanged.
TEST(RealPath, ResolvesExistingFoldersOfMissingFiles) {
    TempFolder folder;
    std::string real = real_path(folder.path());  // /tmp itself may be a link
    ASSERT_EQ(::mkdir((folder / "target").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((folder / "target").c_str(), (folder / "link").c_str()), 0);
    Testing::write_text(folder / "target/file", "");
    struct Case { std::string path, resolved; };
    for (auto& row : std::vector<Case>{
             {folder / "link/file", real + "/target/file"},
             {folder / "link/missing.sock", real + "/target/missing.sock"},
             {folder / "link/no/such/file", real + "/target/no/such/file"},
             {folder / "link/./file", real + "/target/file"},
             {folder / "link/", real + "/target"},
             {"/", "/"},
             {"/no-such-folder-here/x", "/no-such-folder-here/x"},
             {"no-such-file-here", "no-such-file-here"},
             {"", ""},
         }) {
        EXPECT_EQ(real_path(row.path), row.resolved) << row.path;
    }
}

// With the api socket cleared, only the two fixed Docker paths match. Once it is set to a resolved
// path, any spelling that resolves to it also matches, including a symlink or "./".
TEST(IsDockerSocket, FixedNamesAndTheEnginesOwnSocket) {
    TempFolder folder;
    Testing::write_text(folder / "api.sock", "");
    ASSERT_EQ(::symlink((folder / "api.sock").c_str(), (folder / "alias.sock").c_str()), 0);
    set_api_socket("");
    EXPECT_TRUE(is_docker_socket("/var/run/docker.sock"));
    EXPECT_TRUE(is_docker_socket("/run/docker.sock"));
    EXPECT_FALSE(is_docker_socket(folder / "api.sock"));
    EXPECT_FALSE(is_docker_socket(""));

    set_api_socket(real_path(folder / "api.sock"));
    EXPECT_EQ(api_socket(), real_path(folder / "api.sock"));
    EXPECT_TRUE(is_docker_socket(folder / "api.sock"));
    EXPECT_TRUE(is_docker_socket(folder / "alias.sock"));
    EXPECT_TRUE(is_docker_socket(folder / "./api.sock"));
    EXPECT_FALSE(is_docker_socket(folder / "other.sock"));
    set_api_socket("");
}

}  // namespace
}  // namespace Torka::Containers
