// Processes.cpp
#include "Processes.h"

#include "AgentProtocol.h"
#include "Fd.h"
#include "Log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

extern char** environ;

namespace Torka::Containers {
namespace {

// The children the agent waits for, by pid. Held across fork() and the
// registration, and by the reaper between waitpid() and the lookup, so a
// child that ends at once is still found by the reaper.
std::mutex table_gate;
std::map<pid_t, std::shared_ptr<Child>> table;

void reap_all() {
    while (true) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        std::shared_ptr<Child> child;
        {
            std::lock_guard<std::mutex> lock(table_gate);
            auto found = table.find(pid);
            if (found != table.end()) {
                child = found->second;
                table.erase(found);
            }
        }
        if (child) child->ended(status);
    }
}

void reaper_loop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    while (true) {
        // The timeout only guards against a lost wake-up; every pass reaps
        // all children that have ended.
        struct timespec timeout = {1, 0};
        sigtimedwait(&set, nullptr, &timeout);
        reap_all();
    }
}

}  // namespace

Child::~Child() {
    if (exit_fd_ >= 0) close(exit_fd_);
}

std::optional<int> Child::status() {
    std::lock_guard<std::mutex> lock(gate);
    return status_;
}

int Child::wait() {
    std::unique_lock<std::mutex> lock(gate);
    changed.wait(lock, [this] { return status_.has_value(); });
    return *status_;
}

void Child::ended(int wait_status) {
    {
        std::lock_guard<std::mutex> lock(gate);
        status_ = wait_status;
    }
    changed.notify_all();
    uint64_t one = 1;
    if (write(exit_fd_, &one, sizeof one) < 0) {
        // An eventfd write only fails on overflow, which one write can't reach.
    }
}

void start_reaper() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(reaper_loop).detach();
}

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t colon = folders.find(':', start);
        if (colon == std::string::npos) colon = folders.size();
        std::string folder = folders.substr(start, colon - start);
        if (folder.empty()) folder = ".";
        std::string candidate = folder + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return std::nullopt;
}

std::shared_ptr<Child> spawn(const ChildSpec& spec, std::string& error) {
    if (spec.argv.empty()) {
        error = "no program given";
        return nullptr;
    }
    auto program = find_program(spec.argv[0]);
    if (!program) {
        error = spec.argv[0] + ": not found";
        return nullptr;
    }
    // Everything the child needs is made before fork(): after it, the child
    // of a threaded process may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& word : spec.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    int in = spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd.get();
    int out = spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd.get();
    int err = spec.stderr_fd >= 0 ? spec.stderr_fd : null_fd.get();
    if (in < 0 || out < 0 || err < 0) {
        error = "/dev/null: " + error_text(errno);
        return nullptr;
    }
    int exit_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (exit_fd < 0) {
        error = "eventfd: " + error_text(errno);
        return nullptr;
    }
    const char* path = program->c_str();
    const char* cwd = spec.cwd.c_str();
    std::string oom_score = spec.oom_score_adj ? std::to_string(*spec.oom_score_adj) : "";

    std::lock_guard<std::mutex> lock(table_gate);
    pid_t pid = fork();
    if (pid < 0) {
        error = "fork: " + error_text(errno);
        close(exit_fd);
        return nullptr;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across exec: give the program the
        // defaults the agent changed for itself.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        setsid();
        // The sources are never 0 to 2 (those stay open on the console or
        // /dev/null), so dup2 can't overwrite a source it still needs.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(cwd) != 0) {
            // Run in whatever folder we are in.
        }
        if (!oom_score.empty()) {
            int score_fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
            if (score_fd >= 0) {
                ssize_t ignored = write(score_fd, oom_score.data(), oom_score.size());
                (void)ignored;
                close(score_fd);
            }
        }
        execve(path, argv.data(), environ);
        static const char message[] = "vagent: exec failed\n";
        ssize_t ignored = write(2, message, sizeof message - 1);
        (void)ignored;
        _exit(127);
    }
    auto child = std::make_shared<Child>(pid, exit_fd);
    table[pid] = child;
    return child;
}

int run_quietly(const std::vector<std::string>& argv, std::string& error) {
    ChildSpec spec;
    spec.argv = argv;
    auto child = spawn(spec, error);
    if (!child) return 127;
    return exit_status_of(child->wait());
}

}  // namespace Torka::Containers
