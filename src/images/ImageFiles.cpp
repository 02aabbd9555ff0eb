/*
 * Thin POSIX helpers for the image code: opening a file read-only and close-on-exec, reading a
 * bounded prefix of it, parsing it as JSON and unlinking it. Open and read failures become
 * std::system_error carrying the path.
 */
#include "images/ImageFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers::ImageFiles {

static std::system_error file_error(int error, const std::string& what, const std::string& path) {
    return std::system_error(error, std::generic_category(), what + " " + path);
}

UniqueFd open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw file_error(errno, "can't open", path);
    return UniqueFd(fd);
}

std::string head(const std::string& path, size_t count) {
    UniqueFd file = open_read(path);
    std::string result(count, '\0');
    size_t filled = 0;
    while (filled < count) {
        // A read may return fewer bytes than asked. The loop keeps asking for the rest until
        // `count` bytes or end of file, and a read interrupted by EINTR is retried.
        ssize_t got = ::read(file.get(), result.data() + filled, count - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw file_error(errno, "can't read", path);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    // For a 10-byte file read with count 16, the result is a 10-byte string, not one padded with
    // zeros.
    result.resize(filled);
    return result;
}

std::optional<Json> read_json(const std::string& path) { return JsonData::read_file(path); }

void try_delete(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace Torka::Containers::ImageFiles
