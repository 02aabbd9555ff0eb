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
// Deletes a file, or a folder and everything below it, depth first. Symbolic links
// are deleted, never followed. The first error stops and propagates.
void remove_tree(const std::string& path);
// remove_tree of a folder (not following a symbolic link), ignoring errors; anything
// that is not a folder is left alone.
void delete_folder(const std::string& path);
// The path made absolute (against the working folder) and normalised textually:
// "." and ".." removed, no symbolic link resolved.
std::string full_path(const std::string& path);
// True when `full` lies strictly below `folder`.
bool is_inside(const std::string& folder, const std::string& full);
// The normalised path of `relative` below `folder` (an absolute `relative` is taken
// as it stands), or none when it would lie outside `folder`: the guard against ".."
// and absolute member names in archives.
std::optional<std::string> within(const std::string& folder, const std::string& relative);
// Moves the finished `file` to `target` without overwriting: when another writer put
// `target` there first, `file` is deleted and the call still succeeds (both hold the
// same content-addressed bytes). Then syncs `target`'s folder, so the name survives a
// power loss; the caller has synced `file`'s contents before. Other failures propagate.
void place(const std::string& file, const std::string& target);
// fsync of the folder that holds `path`; failures propagate.
void sync_folder_of(const std::string& path);

}  // namespace ImageFiles
}  // namespace Torka::Containers
