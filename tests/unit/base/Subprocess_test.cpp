#include "base/Subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dlfcn.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// The process calls of the code under test pass through here, so a test can act at the
// moment a child is reaped and see every signal sent. Without a watcher they only forward.
namespace {
std::function<void(pid_t reaped)> reap_watch;
std::mutex signals_gate;
std::vector<std::pair<pid_t, int>> signals_to_reaped;  // kills aimed at a reaped pid, not forwarded
pid_t reaped_pid = 0;
}  // namespace

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    using Real = pid_t (*)(pid_t, int*, int);
    static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "waitpid"));
    pid_t result = real(pid, status, options);
    if (result > 0 && reap_watch) reap_watch(result);
    return result;
}

extern "C" int kill(pid_t pid, int signal) {
    using Real = int (*)(pid_t, int);
    static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "kill"));
    {
        std::lock_guard lock(signals_gate);
        if (pid > 0 && pid == reaped_pid) {
            // The id may belong to another process by now: record instead of signalling.
            signals_to_reaped.emplace_back(pid, signal);
            return 0;
        }
    }
    return real(pid, signal);
}

namespace Torka::Containers {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, RunsAProgramAndReportsHowItEnded) {
    auto result = run_command({"sh", "-c", "echo out; exit 3"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_THROW(Subprocess::spawn({"/no/such/program"}, {}), std::system_error);

    Subprocess::Options options;
    options.in = Subprocess::Stream::PIPE;
    auto process = Subprocess::spawn({"cat"}, options);
    EXPECT_FALSE(process->exited());
    process->kill(SIGKILL);
    int status = process->wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Subprocess::describe(status), "signal 9");
    EXPECT_TRUE(process->exited());
}

// kill() racing with the end of the process: the reap and the kill are ordered by one lock,
// so the signal goes out before the reap (to a live process or a zombie) or not at all.
TEST(Subprocess, KillNeverReachesAReapedProcess) {
    Subprocess::Options options;
    options.in = Subprocess::Stream::PIPE;
    auto process = Subprocess::spawn({"cat"}, options);
    std::thread killer;
    std::mutex gate;
    std::condition_variable changed;
    bool killed = false;
    reap_watch = [&](pid_t reaped) {
        if (reaped != process->pid()) return;
        {
            std::lock_guard lock(signals_gate);
            reaped_pid = reaped;
        }
        // Between the reap and the object's record of it, another thread kills.
        killer = std::thread([&] {
            process->kill(SIGTERM);
            std::lock_guard lock(gate);
            killed = true;
            changed.notify_all();
        });
        // A kill that must wait for this reap to finish can't end here: go on after a while.
        std::unique_lock lock(gate);
        changed.wait_for(lock, 2s, [&] { return killed; });
    };
    ::close(process->stdin_fd);  // cat ends
    process->stdin_fd = -1;
    int status = process->wait();
    if (killer.joinable()) killer.join();
    reap_watch = nullptr;
    EXPECT_TRUE(WIFEXITED(status));
    std::lock_guard lock(signals_gate);
    EXPECT_EQ(reaped_pid, process->pid());
    EXPECT_TRUE(signals_to_reaped.empty());
    reaped_pid = 0;
    signals_to_reaped.clear();
}

// The parent-death signal follows the thread that forked; a child asked to die with the
// engine must outlive the (short-lived) thread that started it.
TEST(Subprocess, DieWithParentOutlivesTheStartingThread) {
    std::shared_ptr<Subprocess> process;
    pid_t starter = 0;
    std::thread([&] {
        starter = static_cast<pid_t>(::syscall(SYS_gettid));
        Subprocess::Options options;
        options.in = Subprocess::Stream::PIPE;
        options.die_with_parent = true;
        process = Subprocess::spawn({"cat"}, options);
    }).join();
    // Once the thread is gone from the task list, any parent-death signal was sent.
    std::string task = "/proc/self/task/" + std::to_string(starter);
    struct stat info;
    for (int waits = 0; waits < 60000 && ::stat(task.c_str(), &info) == 0; waits++) std::this_thread::sleep_for(1ms);
    ASSERT_NE(::stat(task.c_str(), &info), 0);

    ::close(process->stdin_fd);
    process->stdin_fd = -1;
    int status = process->wait();
    EXPECT_TRUE(WIFEXITED(status)) << Subprocess::describe(status);
    EXPECT_EQ(Subprocess::describe(status), "status 0");
}

}  // namespace
}  // namespace Torka::Containers
