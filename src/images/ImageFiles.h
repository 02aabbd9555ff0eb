#pragma once
#include "base/JsonData.h"

#include <optional>
#include <string>

namespace Torka::Containers {

// File helpers of the image subsystem. Errors that "propagate" are std::system_error
// naming the path.
namespace ImageFiles {

// An open file descriptor, closed when the object goes.
class OpenFile {
public:
    explicit OpenFile(int fd = -1) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

OpenFile open_read(const std::string& path);
// Up to `count` bytes from the start of the file: exactly the bytes there are.
std::string head(const std::string& path, size_t count);
// The file parsed as JSON, or none.
std::optional<Json> read_json(const std::string& path);
// Unlinks the file; failures are ignored.
void try_delete(const std::string& path);
// Kept for callers not yet moved to base's place_file (base/Files.h).
void place(const std::string& file, const std::string& target);

}  // namespace ImageFiles
}  // namespace Torka::Containers
