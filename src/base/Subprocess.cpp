/*
 * Starts child processes with fork and exec, reports exec failures back through a pipe, and
 * collects each exit on a detached waiter thread. spawn sends die_with_parent requests through one
 * long-lived launcher thread; otherwise start runs on the caller's thread. start builds argv,
 * environment and pipes before fork. The parent then reads the report pipe: end of file means the
 * exec succeeded, and a full int carries the child's errno. The waiter waits without reaping, then
 * reaps under gate, so kill, wait, exited and on_exit see one consistent ended flag and status.
 * read_all_fd and run_command build a run-and-collect helper on top.
 */
#include "base/Subprocess.h"

#include "base/Threads.h"

#include <cerrno>
#include <deque>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace Torka::Containers {

// A name containing "/" is only checked for execute permission. Otherwise each PATH entry is tried
// in order, and the first regular executable file wins: PATH "/a::/b" tries "/a/name", "./name",
// then "/b/name".
std::optional<std::string> Subprocess::find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    const char* path = ::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The `<=` lets an empty entry after a final ':' be tried too: for "/bin:" the second pass has
    // start == 5 == size, giving candidate ".".
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start);
        if (candidate.empty()) candidate = ".";
        candidate += "/" + name;
        struct stat info;
        // S_ISREG excludes directories, which access(X_OK) alone would accept because directories
        // have search permission.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// An end still at -1 was never opened and is skipped.
static void close_pair(int pair[2]) {
    if (pair[0] >= 0) ::close(pair[0]);
    if (pair[1] >= 0) ::close(pair[1]);
}

namespace {

// Runs forks whose child must get the parent-death signal only when the process ends: the
// kernel sends it when the forking thread ends, and this thread never ends.
class ProcessLauncher {
public:
    // Created on first use through a pointer that is never deleted, so the object outlives its
    // detached thread.
    static ProcessLauncher& shared() {
        static ProcessLauncher* launcher = new ProcessLauncher();  // never destroyed: its thread runs on
        return *launcher;
    }

    // Runs `work` on the launcher's thread and waits for it; its exception is raised here.
    void run(const std::function<void()>& work) {
        // The job is shared because both threads touch it. `work` points at the caller's function,
        // which stays valid because run blocks until done is set.
        auto job = std::make_shared<Job>();
        job->work = &work;
        std::unique_lock lock(gate);
        jobs.push_back(job);
        // One condition variable serves both new jobs and finished jobs, so every waiter rechecks
        // its own predicate.
        changed.notify_all();
        changed.wait(lock, [&] { return job->done; });
        // An exception thrown by the work on the launcher thread resurfaces on the caller's
        // thread.
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    struct Job {
        const std::function<void()>* work = nullptr;
        std::exception_ptr error;
        bool done = false;
    };

    // Capturing `this` holds because the launcher is never destroyed.
    ProcessLauncher() { detached_thread("Process launcher", [this] { serve(); }); }

    void serve() {
        std::unique_lock lock(gate);
        while (true) {
            changed.wait(lock, [&] { return !jobs.empty(); });
            auto job = jobs.front();
            jobs.pop_front();
            // The lock is released while the work runs, so other callers can queue jobs in the
            // meantime.
            lock.unlock();
            try {
                (*job->work)();
            } catch (...) {
                job->error = std::current_exception();
            }
            lock.lock();
            // done is set under gate, so run's predicate cannot miss the wake-up.
            job->done = true;
            changed.notify_all();
        }
    }

    std::mutex gate;  // over jobs and each job's done
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;
};

}  // namespace

std::shared_ptr<Subprocess> Subprocess::spawn(const std::vector<std::string>& argv, const Options& options) {
    if (!options.die_with_parent) return start(argv, options);
    std::shared_ptr<Subprocess> process;
    // Capture by reference is valid because run returns only after the work finished.
    ProcessLauncher::shared().run([&] { process = start(argv, options); });
    return process;
}

std::shared_ptr<Subprocess> Subprocess::start(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    auto program = find_program(argv[0]);
    // A missing program is reported before any pipe is made or any fork happens.
    if (!program) throw std::system_error(ENOENT, std::generic_category(), "couldn't find " + argv[0]);

    // Everything the child needs is made before fork: after it only async-signal-safe calls run.
    std::vector<char*> args;
    // exec takes char*. The strings belong to argv, which lives until the child has exec'd or
    // exited.
    for (auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> env;
    // When extra_env is given, the environment is rebuilt. Inherited entries whose name appears in
    // extra_env are dropped, then the extra entries are appended. Inherited "PATH=/bin" with extra
    // {PATH: "/x"} leaves only "PATH=/x".
    if (options.extra_env) {
        for (char** item = environ; *item; item++) {
            std::string entry(*item);
            auto name = entry.substr(0, entry.find('='));
            if (!options.extra_env->count(name)) env_storage.push_back(entry);
        }
        for (auto& [name, value] : *options.extra_env) env_storage.push_back(name + "=" + value);
        // Pointers are taken only after env_storage stops growing, because a reallocation could
        // move the string buffers.
        for (auto& entry : env_storage) env.push_back(entry.data());
        env.push_back(nullptr);
    }

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto make_pipe = [&](int pair[2]) {
        // Every pipe is close-on-exec. dup2 copies onto 0–2 keep working after exec, while
        // report[1] closes at exec, and that is how the parent learns of success.
        if (::pipe2(pair, O_CLOEXEC) != 0) {
            int code = errno;
            close_pair(in), close_pair(out), close_pair(err), close_pair(report);
            throw std::system_error(code, std::generic_category(), "pipe");
        }
    };
    if (options.in == Stream::PIPE) make_pipe(in);
    if (options.out == Stream::PIPE) make_pipe(out);
    if (options.err == Stream::PIPE) make_pipe(err);
    make_pipe(report);
    // If /dev/null can't be opened, DISCARD streams stay as inherited.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Recorded before fork so the child can detect a parent that died before prctl took effect.
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        int code = errno;
        close_pair(in), close_pair(out), close_pair(err), close_pair(report);
        if (null_fd >= 0) ::close(null_fd);
        throw std::system_error(code, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // Child: restore default signal handling and an empty mask for the new program.
        for (int signal = 1; signal < NSIG; signal++) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent ended between fork and prctl, no death signal would ever arrive, so
            // the child exits at once.
            if (::getppid() != parent) ::_exit(127);
        }
        if (options.new_session) ::setsid();
        auto place = [&](Stream kind, int pair[2], int target, bool reading) {
            // Standard input gets the pipe's read end, and the output streams get write ends.
            // INHERIT leaves the target untouched.
            if (kind == Stream::PIPE) ::dup2(reading ? pair[0] : pair[1], target);
            else if (kind == Stream::DISCARD && null_fd >= 0) ::dup2(null_fd, target);
        };
        place(options.in, in, 0, true);
        place(options.out, out, 1, false);
        place(options.err, err, 2, false);
        // A chdir failure travels through the report pipe like an exec failure, so spawn throws
        // with the chdir errno.
        if (!options.working_folder.empty() && ::chdir(options.working_folder.c_str()) != 0) {
            int code = errno;
            [[maybe_unused]] auto ignored = ::write(report[1], &code, sizeof code);
            ::_exit(127);
        }
        if (options.extra_env) ::execve(program->c_str(), args.data(), env.data());
        else ::execv(program->c_str(), args.data());
        // exec returns only on failure. The errno is written as exactly sizeof(int) bytes, which
        // the parent treats as the failure signal.
        int code = errno;
        [[maybe_unused]] auto ignored = ::write(report[1], &code, sizeof code);
        ::_exit(127);
    }

    if (null_fd >= 0) ::close(null_fd);
    ::close(report[1]);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    if (err[1] >= 0) ::close(err[1]);
    int exec_error = 0;
    ssize_t got;
    // Blocks until the child either writes an errno or its write end closes at exec or exit. A
    // read of 0 bytes means the exec succeeded.
    do got = ::read(report[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);

    // The constructor is private, so make_shared can't be used here.
    auto process = std::shared_ptr<Subprocess>(new Subprocess());
    process->pid_ = pid;
    process->stdin_fd = in[1];
    process->stdout_fd = out[0];
    process->stderr_fd = err[0];
    std::weak_ptr<Subprocess> weak = process;
    // The waiter owns the reaping of this pid; it holds only a weak reference so
    // dropping the object does not wait for the process.
    detached_thread("Process waiter", [weak, pid] {
        // Wait for the end without reaping: until the reap below the pid stays ours, so a
        // kill() racing with the end reaches a zombie at worst, never another process.
        siginfo_t info{};
        // WNOWAIT leaves the zombie in place, so the pid can't be reused before the reap under
        // gate.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        auto reap = [pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        };
        // If the object is already gone, the child is still reaped, so no zombie is left behind.
        auto self = weak.lock();
        if (!self) {
            reap();
            return;
        }
        std::function<void(int)> callback;
        int status;
        {
            // Reaping and setting ended under gate pairs with kill(), which checks ended under the
            // same lock.
            std::lock_guard lock(self->gate);
            status = reap();
            self->ended = true;
            self->status_ = status;
            // The callback is moved out and called after unlocking, so it may call wait, exited or
            // kill without deadlocking.
            callback = std::move(self->exit_callback);
            self->changed.notify_all();
        }
        if (callback) callback(status);
    });
    // On a reported failure the child has already reached _exit(127). wait lets the waiter reap it
    // before the error is thrown.
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        process->wait();
        throw std::system_error(exec_error, std::generic_category(), "couldn't start " + *program);
    }
    return process;
}

// The destructor closes any descriptor still set. A caller who closed one must have set it to -1.
Subprocess::~Subprocess() {
    for (int fd : {stdin_fd, stdout_fd, stderr_fd})
        if (fd >= 0) ::close(fd);
}

int Subprocess::wait() {
    std::unique_lock lock(gate);
    changed.wait(lock, [&] { return ended; });
    return status_;
}

std::optional<int> Subprocess::wait_for(int64_t timeout_us) {
    std::unique_lock lock(gate);
    if (!changed.wait_for(lock, std::chrono::microseconds(timeout_us), [&] { return ended; })) return std::nullopt;
    return status_;
}

bool Subprocess::exited() {
    std::lock_guard lock(gate);
    return ended;
}

void Subprocess::kill(int signal) {
    std::lock_guard lock(gate);
    if (!ended) ::kill(pid_, signal);
}

// Only one callback is kept, and a later call replaces an earlier one. After the end, the callback
// runs at once on the caller's thread, outside the lock.
void Subprocess::on_exit(std::function<void(int)> callback) {
    int status;
    {
        std::lock_guard lock(gate);
        if (!ended) {
            exit_callback = std::move(callback);
            return;
        }
        status = status_;
    }
    callback(status);
}

std::string Subprocess::describe(int status) {
    // Examples: exit(3) gives "status 3", and death by SIGKILL gives "signal 9".
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(WEXITSTATUS(status));
}

std::string read_all_fd(int fd) {
    std::string result;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Stops at end of file or at any read error other than EINTR, returning what was read so
        // far.
        if (got <= 0) break;
        result.append(buffer, static_cast<size_t>(got));
    }
    return result;
}

CommandResult run_command(const std::vector<std::string>& argv) {
    Subprocess::Options options;
    options.out = Subprocess::Stream::PIPE;
    // Only standard output is captured; standard error goes to the engine's own.
    options.err = Subprocess::Stream::INHERIT;
    auto process = Subprocess::spawn(argv, options);
    // Reading to end of file before waiting keeps a child that fills the pipe from blocking
    // forever.
    std::string output = read_all_fd(process->stdout_fd);
    int status = process->wait();
    // Exit codes pass through unchanged, and death by a signal maps to 128 + signal: SIGTERM (15)
    // gives 143.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

}  // namespace Torka::Containers
