/*
 * Keeps one process-wide log whose file name is guarded by a single mutex. write either prints a
 * bare line to standard output or appends a time-stamped line to the file, and rotate moves an
 * oversized file aside under the same mutex. Every append opens the file anew, so after a rotation
 * the next line creates a fresh file at the same path. redirect sets the path and, once per
 * process, starts the thread that calls rotate on a fixed interval.
 */
#include "engine/EngineLog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/LogFile.h"
#include "base/Threads.h"
#include "base/Time.h"
#include "engine/Paths.h"

namespace Torka::Containers {

namespace {
std::mutex gate;                  // over log_file and over rotation, and serialises the appends
std::optional<std::string> log_file;  // none while lines go to standard output
std::once_flag rotation_started;

// Called with `gate` held.
void rotate_locked() {
    if (!log_file) return;
    struct stat info;
    if (::stat(log_file->c_str(), &info) != 0) return;
    // A file that can't be stat'ed, including one that doesn't exist yet, is left alone.
    if (info.st_size <= EngineLog::ROTATE_ABOVE) return;
    ::rename(log_file->c_str(), EngineLog::rotated_name(*log_file).c_str());
}

void append(const std::string& path, const std::string& text) {
    // The file is opened for each line, so lines go to whatever file sits at the path now, and a
    // file moved away by rotation gets no more lines.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, text);
    ::close(fd);
}
}  // namespace

std::string EngineLog::rotated_name(const std::string& path) {
    // Examples: "Containers.log" becomes "Containers.1.log", and "engine" becomes "engine.1".
    static const std::string ending = ".log";
    if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
        return path.substr(0, path.size() - ending.size()) + ".1.log";
    return path + ".1";
}

void EngineLog::rotate() {
    std::lock_guard lock(gate);
    rotate_locked();
}

void EngineLog::redirect(const std::string& path) {
    make_folder_with_parents(folder_of(path), 0700);
    {
        std::lock_guard lock(gate);
        log_file = path;
        // The new file is rotated at once, so a file left too large by an earlier run is moved
        // aside before any lines are added.
        rotate_locked();
    }
    // Later redirects only change the path; the single rotation thread reads log_file under the
    // mutex each time it wakes.
    std::call_once(rotation_started, [] {
        detached_thread("Log rotation", [] {
            while (true) {
                sleep_us(ROTATION_INTERVAL_US);
                rotate();
            }
        });
    });
    // This call comes after the lock_guard's scope closes because write takes the same
    // non-recursive mutex itself.
    write("Torka's container engine starting, pid " + std::to_string(::getpid()));
}

void EngineLog::write(const std::string& line) {
    std::lock_guard lock(gate);
    if (!log_file) {
        // Lines on standard output get no time stamp, and they are flushed one at a time.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    int64_t now = real_time_us();
    time_t seconds = static_cast<time_t>(now / 1000000);
    tm parts{};
    ::gmtime_r(&seconds, &parts);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    // Example: now = 1700000000123456 µs gives 123456 µs past the second, so 123 ms and the text
    // ".123Z ".
    std::snprintf(millis, sizeof millis, ".%03dZ ", static_cast<int>(now % 1000000 / 1000));
    append(*log_file, std::string(stamp) + millis + line + "\n");
}

bool EngineLog::is_redirected() {
    std::lock_guard lock(gate);
    return log_file.has_value();
}

std::optional<std::string> EngineLog::file() {
    std::lock_guard lock(gate);
    return log_file;
}

void EngineLog::internal_error(const std::string& what) {
    write("Torka's container engine: internal error: " + what);
}

void EngineLog::restore_standard_output() {
    std::lock_guard lock(gate);
    log_file.reset();
}

void EngineLog::record_unsupported(const std::string& file, std::string_view method, std::string_view path) {
    // The method and the path are escaped separately, and the path gets a leading "/" after
    // escaping.
    append_capped_line(file, api_time(real_time_us()) + " " + escape_controls(method) + " /" + escape_controls(path),
                       UNSUPPORTED_LIMIT);
}

}  // namespace Torka::Containers
