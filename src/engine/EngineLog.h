#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// The one log of the engine, callable from any thread. Lines go to standard output until
// redirect() sends them to a file (with --service); there each line starts with a UTC time
// stamp ("2024-05-06T07:08:09.123Z line"). Appends and rotation are serialised by one mutex,
// so lines never interleave. The log never fails towards its callers: a line that can't be
// written is lost.
class EngineLog {
public:
    // A log file larger than this is moved aside (one that is exactly this size is kept).
    static constexpr int64_t ROTATE_ABOVE = 10485760;
    static constexpr int64_t ROTATION_INTERVAL_US = 600LL * 1000000;

    // Makes the file's folder (0700, with parents), sends every later line to `path`, rotates
    // the file, and writes "Torka's container engine starting, pid N". The first call also
    // starts the detached thread "Log rotation" that rotates every ROTATION_INTERVAL_US for
    // the life of the process: a thread, not a main-loop timer, because the log is redirected
    // before any main loop exists and the keeper process has none.
    static void redirect(const std::string& path);
    static void write(const std::string& line);
    static bool is_redirected();
    // The log file while redirected.
    static std::optional<std::string> file();

    // Moves the log file to rotated_name() when it is larger than ROTATE_ABOVE, replacing an
    // earlier one. Takes the log's mutex itself; does nothing while not redirected.
    static void rotate();
    // "<name>.1.log" for "<name>.log", else "<path>.1".
    static std::string rotated_name(const std::string& path);

    // Logs a failure that the engine drops on purpose:
    // "Torka's container engine: internal error: <what>".
    static void internal_error(const std::string& what);

    // Sends lines to standard output again (tests switch between files with it).
    static void restore_standard_output();

    // The record of requests the engine does not support (unsupported.log in the engine
    // folder), kept apart from this log: one line "<API time> <method> /<path>" per request.
    // Both texts come from clients: control characters and "\" are escaped, so one request
    // stays one line. A file that would grow past UNSUPPORTED_LIMIT bytes becomes
    // "<file>.1" first (replacing the older one). Never fails towards its callers.
    static void record_unsupported(const std::string& file, std::string_view method, std::string_view path);
    static constexpr size_t UNSUPPORTED_LIMIT = 1048576;
};

}  // namespace Torka::Containers
