// Processes.h
#pragma once
// Child processes of the agent and the reaper.
//
// As the VM's init the agent inherits every orphan and must reap it, so one
// thread waits for any child (waitpid(-1)). A child the agent started itself
// is registered in the process table before the reaper can see it exit, so
// its status goes to its own waiter instead of being thrown away with the
// orphans.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// One started child. exit_fd() becomes readable once it has ended, so it can
// sit in a poll() set beside the child's pipes.
class Child {
public:
    Child(pid_t pid, int exit_fd) : pid_(pid), exit_fd_(exit_fd) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int exit_fd() const { return exit_fd_; }
    // The wait() status once the child ended.
    std::optional<int> status();
    // Blocks until the child ended; returns its wait() status.
    int wait();
    // Called by the reaper.
    void ended(int wait_status);

private:
    pid_t pid_;
    int exit_fd_;  // eventfd, written once by ended()
    std::mutex gate;  // guards status_
    std::condition_variable changed;
    std::optional<int> status_;
};

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a "/"
    int stdin_fd = -1;              // -1: /dev/null
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::string cwd = "/";
    // Written to the child's /proc/self/oom_score_adj before it runs the program, which
    // passes it on to its own children.
    std::optional<int> oom_score_adj;
};

// Blocks SIGCHLD in the calling thread (call it first in main, before any
// other thread exists, so every thread inherits the mask) and starts the
// reaper thread.
void start_reaper();

// Starts a child in a session of its own with a clean signal state. On
// failure gives none and sets `error`.
std::shared_ptr<Child> spawn(const ChildSpec& spec, std::string& error);

// Runs a command to its end with output to /dev/null; its exit status.
int run_quietly(const std::vector<std::string>& argv, std::string& error);

// The full path of a program on PATH, or none.
std::optional<std::string> find_program(const std::string& name);

}  // namespace Torka::Containers
