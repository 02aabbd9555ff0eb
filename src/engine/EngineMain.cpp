/*
 * Turns the command line into EngineOptions in two passes. The first copies every argument except
 * --keep-alive, argument 0 included, in the shape EngineKeeper::run takes. The second reads the
 * options and stops at the first one it doesn't know.
 */
#include "engine/EngineMain.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Torka::Containers {

// strtol base-10 semantics, clamped to the int range.
static int integer_option(const char* text) {
    // strtol ignores trailing text and reads non-numbers as 0. Example: "4096MB" gives 4096, and
    // "abc" gives 0.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

EngineOptions parse_options(int argc, const char* const* argv) {
    EngineOptions options;
    for (int at = 0; at < argc; at++)
        if (std::string(argv[at]) != "--keep-alive") options.engine_arguments.push_back(argv[at]);

    for (int at = 1; at < argc; at++) {
        std::string argument = argv[at];
        bool has_value = at + 1 < argc;
        const char* value = has_value ? argv[at + 1] : nullptr;
        if (argument == "--service") {
            options.service = true;
        } else if (argument == "--keep-alive") {
            options.keep_alive = true;
        } else if (argument == "--root" || argument == "--socket" || argument == "--log") {
            auto& field = argument == "--root" ? options.root : argument == "--socket" ? options.socket : options.log;
            // The next argument is always taken as the value, even when it looks like an option.
            // Example: "--root --service" sets root to "--service". A value-taking option at the
            // very end is set to none.
            field = value ? std::optional<std::string>(value) : std::nullopt;
            if (has_value) at++;
        } else if (argument == "--memory" || argument == "--cpus") {
            (argument == "--memory" ? options.memory : options.cpus) = value ? integer_option(value) : 0;
            if (has_value) at++;
        } else {
            // Only the first unknown argument is recorded, and the arguments after it are not
            // parsed.
            options.unknown = argument;
            return options;
        }
    }
    return options;
}

}  // namespace Torka::Containers
