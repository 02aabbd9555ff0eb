/*
 * Append-only log writing with size-capped rotation, plus escaping so that client text cannot
 * break the one-entry-per-line layout. append_capped_line opens, possibly rotates, writes and
 * closes under one process-wide mutex, so concurrent callers in the process neither interleave
 * lines nor rotate twice.
 */
#include "base/LogFile.h"

#include "base/Files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Torka::Containers {

void append_capped_line(const std::string& path, std::string_view line, size_t limit) {
    static std::mutex gate;  // one rotation at a time, and whole lines
    std::string entry(line);
    entry += '\n';
    std::lock_guard lock(gate);
    // O_CLOEXEC: other threads fork helper processes at any time.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat status;
    // Rotation happens only when the file is not empty, so a single line longer than limit is
    // still written. Example: with limit 1000, size 990 and a 20-byte entry, 1010 > 1000, so the
    // file is rotated first.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<size_t>(status.st_size) + entry.size() > limit) {
        ::close(fd);
        // The rename replaces any previous ".1" file; if it fails, the line is dropped.
        if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return;
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
    }
    write_all(fd, entry);
    ::close(fd);
}

std::string escape_controls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char code[5];
                // Five bytes hold the four characters of "\x1b" and the terminator. Bytes from
                // 0x80 up pass unchanged, so UTF-8 text survives.
                std::snprintf(code, sizeof code, "\\x%02x", byte);
                escaped += code;
            } else {
                escaped += c;
            }
        }
    }
    return escaped;
}

}  // namespace Torka::Containers
