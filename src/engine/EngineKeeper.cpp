/*
 * Runs the engine as a child process in a loop. Each round forks, execs the engine program with
 * the given arguments, waits for it, sorts out how it ended, and then either returns or pauses and
 * starts it again. Two counters decide the outcome: `ends` keeps recent end times so the keeper
 * stops after three within WINDOW_US, and failures_in_a_row picks the pause from Options::waits.
 * Tests swap in the program, clock and pause through Options; the two-argument run uses the real
 * ones.
 */
#include "engine/EngineKeeper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Time.h"
#include "engine/EngineLog.h"
#include "engine/EngineProcess.h"

namespace Torka::Containers {

int EngineKeeper::run(const std::vector<std::string>& arguments, const ContainerPaths& paths) {
    return run(arguments, paths, Options{});
}

int EngineKeeper::run(const std::vector<std::string>& arguments, const ContainerPaths& paths,
                      const Options& options) {
    std::string program = options.program;
    if (program.empty()) {
        char target[4096];
        // readlink does not add a terminating null, so the length it returns is used in the assign
        // below. One byte of the buffer is kept in reserve.
        ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
        if (length <= 0) {
            std::fprintf(stderr, "torka-containers: %s\n",
                         (std::string("Couldn't read the link /proc/self/exe: ") + std::strerror(errno)).c_str());
            return 1;
        }
        program.assign(target, static_cast<size_t>(length));
    }
    auto clock = options.clock ? options.clock : [] { return monotonic_us(); };
    auto pause = options.pause ? options.pause : [](unsigned seconds) { sleep_us(int64_t(seconds) * 1000000); };

    // The argument vector is built before fork: the child of a threaded process may only exec.
    std::vector<char*> argv;
    // The pointers point into `arguments`, which outlives every fork in this call. execv does not
    // modify the strings, so the const_cast is only there to fit its signature.
    for (auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int failures_in_a_row = 0;
    std::vector<int64_t> ends;  // end times of at most the last two ends within two minutes
    while (true) {
        int64_t started = clock();
        pid_t child = ::fork();
        if (child < 0) {
            EngineLog::write(std::string("Torka's container engine: its keeper couldn't start it: ") +
                             std::strerror(errno));
            return 1;
        }
        // In the child, a failed execv exits 127. The parent sees "exit 127" and counts it as an
        // accidental end like any other.
        if (child == 0) {
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        // waitpid is retried only when a signal interrupted it. Any other error leaves `status` at
        // 0, which reads as exit 0.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }

        std::string reason;
        if (WIFEXITED(status)) {
            int code = WEXITSTATUS(status);
            // Exit 0 and the restart exit 75 are ends that were asked for, so the keeper ends with
            // 0 instead of restarting.
            if (code == 0 || code == 75) return 0;
            reason = "exit " + std::to_string(code);
        } else if (WIFSIGNALED(status)) {
            int signal = WTERMSIG(status);
            if (signal == SIGHUP || signal == SIGINT || signal == SIGTERM) return 0;
            reason = "signal " + std::to_string(signal);
        } else {
            reason = "status " + std::to_string(status);
        }

        int64_t now = clock();
        // Ends at least WINDOW_US old are dropped first. Example: ends at 10 s and 50 s and a new
        // one at 100 s make three within the window, and the keeper stops.
        std::erase_if(ends, [&](int64_t end) { return now - end >= WINDOW_US; });
        ends.push_back(now);
        if (ends.size() >= 3) {
            EngineLog::write("Torka's container engine ended (" + reason +
                             "), three times within 2 minutes: it stays stopped until Torka starts it");
            return 1;
        }

        // A run of at most WINDOW_US continues the streak, and a longer one starts it again at 1.
        // Example: the third short run in a row gives waits[2] = 30 s, and so does every later
        // one.
        failures_in_a_row = now - started < WINDOW_US + 1 ? failures_in_a_row + 1 : 1;
        unsigned wait = options.waits[static_cast<size_t>(std::min(failures_in_a_row, 3) - 1)];
        EngineLog::write("Torka's container engine ended (" + reason + "): starting it again in " +
                         std::to_string(wait) + " s");
        pause(wait);

        // A negative result means the lock is held by someone else, so the keeper steps back. A
        // successful probe's descriptor is closed straight away, before the next fork.
        int lock = torka_engine_lock(paths.lock_file());
        if (lock < 0) return 0;
        ::close(lock);
    }
}

}  // namespace Torka::Containers
