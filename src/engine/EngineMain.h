#pragma once
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// The command line of torka-containers. Options may come in any order; a value option takes
// the next argument as its value, whatever it looks like, and a later occurrence replaces an
// earlier one. A value option that is the last argument has no value: --root, --socket and
// --log fall back to their defaults, --memory and --cpus read as 0.
struct EngineOptions {
    bool service = false;     // --service: log to a file; a failed start exits with 0
    bool keep_alive = false;  // --keep-alive: run the keeper instead of the engine
    std::optional<std::string> root;    // --root
    std::optional<std::string> socket;  // --socket
    std::optional<std::string> log;     // --log
    int memory = 0;  // --memory, MiB (base-10 leading digits, like strtol; clamped to int)
    int cpus = 0;    // --cpus
    // Every argument, argument 0 included, in order, with every "--keep-alive" removed: the
    // engine's command line when the keeper starts it.
    std::vector<std::string> engine_arguments;
    // The first argument that is none of the options; the caller reports it and exits with 2.
    std::optional<std::string> unknown;
};

// Reads the options from argv[1] on. Touches nothing but its result.
EngineOptions parse_options(int argc, const char* const* argv);

}  // namespace Torka::Containers
