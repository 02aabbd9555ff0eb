/*
 * Low-level file operations built on POSIX calls. Failures are reported as std::system_error
 * carrying errno and the path, except in write_all, which returns false instead. remove_tree walks
 * a tree depth first using lstat, so symbolic links are removed rather than followed;
 * delete_folder wraps it and swallows its errors. place_file publishes a finished file under its
 * final name without overwriting anything, then calls sync_folder_of so the new directory entry
 * reaches the disk.
 */
#include "base/Files.h"

#include "base/PathText.h"
#include "base/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {

static std::system_error file_error(int error, const std::string& what, const std::string& path) {
    return std::system_error(error, std::generic_category(), what + " " + path);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        // Interrupted by a signal before anything was written: retry the same bytes.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        // A write that takes nothing would make the loop spin forever, so it is reported as EIO.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        // A partial write only advances past the bytes actually taken; the rest goes in the next
        // round.
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void remove_tree(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) throw file_error(errno, "can't delete", path);
    if (S_ISDIR(info.st_mode)) {
        DIR* folder = ::opendir(path.c_str());
        if (!folder) throw file_error(errno, "can't open", path);
        // Names are gathered and the stream is closed before recursing, so only one directory
        // stream is open at a time and entries are not deleted while they are being read.
        std::vector<std::string> names;
        // readdir returns null both at the end and on error; clearing errno first tells the two
        // apart.
        errno = 0;
        while (auto* entry = ::readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        int read_error = errno;
        ::closedir(folder);
        if (read_error) throw file_error(read_error, "can't read", path);
        for (auto& name : names) remove_tree(path + "/" + name);
        if (::rmdir(path.c_str()) != 0) throw file_error(errno, "can't delete", path);
    } else if (::unlink(path.c_str()) != 0) {
        throw file_error(errno, "can't delete", path);
    }
}

void delete_folder(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    try {
        remove_tree(path);
    } catch (const std::exception&) {
    }
}

void sync_folder_of(const std::string& path) {
    std::string folder = folder_of(path);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw file_error(errno, "can't open", folder);
    if (::fsync(fd.get()) != 0) throw file_error(errno, "can't sync", folder);
}

void place_file(const std::string& file, const std::string& target) {
    int error = 0;
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        // Some file systems or kernels reject RENAME_NOREPLACE with EINVAL or ENOSYS.
        if (error == EINVAL || error == ENOSYS) {
            // The file system can't rename without replacing: a hard link can't replace either.
            if (::link(file.c_str(), target.c_str()) == 0) {
                ::unlink(file.c_str());
                error = 0;
            } else {
                error = errno;
            }
        }
        // EEXIST, from either renameat2 or link, means the target is already there: our copy is
        // removed and the call still succeeds.
        if (error == EEXIST) ::unlink(file.c_str());
        else if (error != 0) throw file_error(error, "can't move " + file + " to", target);
    }
    // The new name lives in the folder: it must reach the disk before any record names
    // the file. (When another writer placed it first, its entry may not have yet.)
    sync_folder_of(target);
}

}  // namespace Torka::Containers
