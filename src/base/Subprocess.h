#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <vector>

namespace Torka::Containers {

// A child process started with fork and exec. Its exit is collected by a waiter
// thread owned by the object, so wait() and exited() are safe from any thread,
// and a watch callback (on_exit) can react to an exit nobody waits for.
//
// Safe on its own: the waiter reaps the process under the same lock that kill()
// takes, so a signal never reaches a process id that was reaped (and may have been
// given to another process). Nothing else in the engine may reap its children
// (no waitpid(-1), no SIGCHLD set to SIG_IGN).
class Subprocess {
public:
    enum class Stream { INHERIT, DISCARD, PIPE };
    struct Options {
        Stream in = Stream::DISCARD;
        Stream out = Stream::INHERIT;
        Stream err = Stream::INHERIT;
        bool new_session = false;     // setsid() in the child
        // SIGTERM to the child when the engine process ends, however it ends (also by
        // SIGKILL). Linux sends this parent-death signal when the THREAD that forked the
        // child ends, so such children are forked on one thread that lives as long as the
        // process ("Process launcher"), never on the caller's. The signal reaches only the
        // child itself, not processes it starts.
        bool die_with_parent = false;
        std::optional<std::map<std::string, std::string>> extra_env;  // added to the inherited environment
        std::string working_folder;
    };

    // Starts `argv[0]` (looked up in PATH when it has no "/"). Throws std::system_error
    // when the program can't be started (the exec failure is reported back, not just 127).
    static std::shared_ptr<Subprocess> spawn(const std::vector<std::string>& argv, const Options& options);
    ~Subprocess();

    int pid() const { return pid_; }
    // Pipes of the streams asked for as PIPE, or -1. The caller may close them (set them to -1 first).
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;

    // Blocks until the process ended; the wait status as waitpid gives it.
    int wait();
    // Waits at most `timeout_us`; none when still running.
    std::optional<int> wait_for(int64_t timeout_us);
    bool exited();
    // Sends `signal` to the process unless it was reaped already (then nothing happens).
    void kill(int signal);
    // Called once from the waiter thread when the process ends (immediately if it has ended already).
    void on_exit(std::function<void(int status)> callback);

    // Readable summary of a wait status: "status N" or "signal N".
    static std::string describe(int status);
    // Full path of a program found in PATH, or none.
    static std::optional<std::string> find_program(const std::string& name);

private:
    Subprocess() = default;
    int pid_ = -1;
    // Starts the process on the calling thread.
    static std::shared_ptr<Subprocess> start(const std::vector<std::string>& argv, const Options& options);

    std::mutex gate;  // over the fields below, and over reaping the process (see kill)
    std::condition_variable changed;
    bool ended = false;  // the process was reaped: its id is no longer ours
    int status_ = 0;
    std::function<void(int)> exit_callback;
};

// Reads all of `fd` until end of file; returns the bytes. Does not close it.
std::string read_all_fd(int fd);

// Runs a program to its end and returns its exit status and combined output. Test and setup helper.
struct CommandResult { int status; std::string output; };
CommandResult run_command(const std::vector<std::string>& argv);

}  // namespace Torka::Containers
