#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/ContainerPaths.h"

namespace Torka::Containers {

// The parent that keeps the engine running (--keep-alive): it starts the engine from the same
// program file, waits for it and starts it again after an accidental end, pausing 2, 5 and then
// 30 s by the number of short runs in a row, until it ended three times within two minutes.
// Ends that were asked for (exit 0, the restart exit 75, SIGHUP/SIGINT/SIGTERM) end the keeper
// with 0. Before each restart it probes the engine lock and steps back (0) when another engine
// took the folder meanwhile. It is single-threaded and installs no signal handlers: a
// termination signal ends the keeper by its default action while the engine goes on.
class EngineKeeper {
public:
    // Pauses in seconds before a restart, by the number of short runs in a row (the last entry
    // also serves every later one).
    static constexpr std::array<unsigned, 3> WAITS = {2, 5, 30};
    // A run or a gap between ends up to this long counts as "within two minutes".
    static constexpr int64_t WINDOW_US = 120000000;

    // Hooks for tests; empty members take the real behaviour.
    struct Options {
        std::string program;                 // the engine program; empty: the target of /proc/self/exe
        std::array<unsigned, 3> waits = WAITS;
        std::function<int64_t()> clock;      // monotonic microseconds; empty: monotonic_us
        std::function<void(unsigned seconds)> pause;  // empty: sleeps that many seconds
    };

    // Runs the keeper; `arguments` is the engine's argument vector, argument 0 included, and
    // `paths` gives the lock file. Returns the keeper's exit code: 0 after an end that was asked
    // for or when the lock is taken after a pause; 1 after three ends within two minutes, a
    // failed fork, or an unreadable program path.
    static int run(const std::vector<std::string>& arguments, const ContainerPaths& paths);
    static int run(const std::vector<std::string>& arguments, const ContainerPaths& paths, const Options& options);
};

}  // namespace Torka::Containers
