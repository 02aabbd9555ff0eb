#include "images/ImageFiles.h"

#include "base/Text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Torka::Containers::ImageFiles {

static std::system_error file_error(int error, const std::string& what, const std::string& path) {
    return std::system_error(error, std::generic_category(), what + " " + path);
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenFile open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw file_error(errno, "can't open", path);
    return OpenFile(fd);
}

std::string head(const std::string& path, size_t count) {
    OpenFile file = open_read(path);
    std::string result(count, '\0');
    size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::read(file.fd(), result.data() + filled, count - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw file_error(errno, "can't read", path);
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    result.resize(filled);
    return result;
}

std::optional<Json> read_json(const std::string& path) { return JsonData::read_file(path); }

void try_delete(const std::string& path) { ::unlink(path.c_str()); }

void remove_tree(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) throw file_error(errno, "can't delete", path);
    if (S_ISDIR(info.st_mode)) {
        DIR* folder = ::opendir(path.c_str());
        if (!folder) throw file_error(errno, "can't open", path);
        std::vector<std::string> names;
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

std::string full_path(const std::string& path) {
    std::string absolute = path;
    if (!path.starts_with("/")) {
        char buffer[PATH_MAX];
        std::string here = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        absolute = here + "/" + path;
    }
    std::vector<std::string> parts;
    for (auto& part : split(absolute, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return "/" + join(parts, "/");
}

bool is_inside(const std::string& folder, const std::string& full) {
    std::string base = full_path(folder);
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/";
    return full.size() > base.size() && full.starts_with(base);
}

std::optional<std::string> within(const std::string& folder, const std::string& relative) {
    std::string candidate = full_path(relative.starts_with("/") ? relative : folder + "/" + relative);
    if (!is_inside(folder, candidate)) return std::nullopt;
    return candidate;
}

void sync_folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw file_error(errno, "can't open", folder);
    OpenFile closer(fd);
    if (::fsync(fd) != 0) throw file_error(errno, "can't sync", folder);
}

void place(const std::string& file, const std::string& target) {
    int error = 0;
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // The file system can't rename without replacing: a hard link can't replace either.
            if (::link(file.c_str(), target.c_str()) == 0) {
                ::unlink(file.c_str());
                error = 0;
            } else {
                error = errno;
            }
        }
        if (error == EEXIST) ::unlink(file.c_str());
        else if (error != 0) throw file_error(error, "can't move " + file + " to", target);
    }
    // The new name lives in the folder: it must reach the disk before any record names
    // the blob. (When another writer placed it first, its entry may not have yet.)
    sync_folder_of(target);
}

}  // namespace Torka::Containers::ImageFiles
