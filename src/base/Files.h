#pragma once
#include <string>
#include <string_view>

namespace Torka::Containers {

// Writes all of `data` to `fd`, again after an interrupted or partial write. False when a
// write fails (errno says why; EIO when a write took nothing).
bool write_all(int fd, std::string_view data);

// Deletes a file, or a folder and everything below it, depth first. Symbolic links are
// deleted, never followed. The first error stops and propagates as std::system_error
// naming the path.
void remove_tree(const std::string& path);
// remove_tree of a folder (not following a symbolic link), ignoring errors; anything that
// is not a folder is left alone.
void delete_folder(const std::string& path);
// Moves the finished `file` to `target` without overwriting: when another writer put
// `target` there first, `file` is deleted and the call still succeeds (both hold the
// same content-addressed bytes). Then syncs `target`'s folder, so the name survives a
// power loss; the caller has synced `file`'s contents before. Other failures propagate.
void place_file(const std::string& file, const std::string& target);
// fsync of the folder that holds `path`; failures propagate.
void sync_folder_of(const std::string& path);

}  // namespace Torka::Containers
