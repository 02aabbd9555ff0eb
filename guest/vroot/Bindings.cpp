// Bindings.cpp
#include "Bindings.h"

// The engine's own owner of a descriptor: header-only, so vroot shares it.
#include "../../src/base/UniqueFd.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Torka::Containers {
namespace {

std::string error_text(int error) {
    return strerror(error);
}

// Opens `path` below `dir_fd` as if `dir_fd` were "/": "..", absolute paths
// and symbolic links all stay inside it.
int open_in_root(int dir_fd, const std::string& path) {
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string relative = path;
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    if (relative.empty()) relative = ".";
    return static_cast<int>(syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
}

// Opens the target inside the root, making it (and missing parent folders)
// when absent: a folder for a folder source, an empty file otherwise.
UniqueFd open_or_make_target(int root_fd, const std::string& path, bool folder, std::string& failure, int depth = 0) {
    UniqueFd fd(open_in_root(root_fd, path));
    if (fd || errno != ENOENT) {
        if (!fd) failure = path + ": " + error_text(errno);
        return fd;
    }
    if (depth > 256) {
        failure = path + ": too deep";
        return UniqueFd();
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    std::string parent = slash == std::string::npos ? "/" : trimmed.substr(0, slash);
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        failure = path + ": can't be made";
        return UniqueFd();
    }
    UniqueFd parent_fd = open_or_make_target(root_fd, parent.empty() ? "/" : parent, true, failure, depth + 1);
    if (!parent_fd) return UniqueFd();
    if (folder) {
        if (mkdirat(parent_fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            failure = path + ": " + error_text(errno);
            return UniqueFd();
        }
    } else {
        int made = openat(parent_fd.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (made >= 0) close(made);
        else if (errno != EEXIST) {
            failure = path + ": " + error_text(errno);
            return UniqueFd();
        }
    }
    // Resolved again from the root: whatever now stands there (also a link
    // made by someone else meanwhile) is followed inside the root only.
    fd = UniqueFd(open_in_root(root_fd, path));
    if (!fd) failure = path + ": " + error_text(errno);
    return fd;
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Opens `path` below `dir_fd` without following any symbolic link or crossing a
// mount, and without leaving it: what a share's path, resolved on the host, must be.
int open_beneath(int dir_fd, const std::string& path) {
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    std::string relative = path;
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    if (relative.empty()) relative = ".";
    return static_cast<int>(syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how));
}

// An empty, read-only file system over the target, made as a folder when missing.
std::string make_cover(int root_fd, const Binding& binding) {
    std::string failure;
    UniqueFd target = open_or_make_target(root_fd, binding.target, true, failure);
    if (!target) return failure;
    if (mount("tmpfs", fd_path(target.get()).c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=000,size=4k") != 0)
        return "covering " + binding.target + ": " + error_text(errno);
    return "";
}

// Makes the mount at `fd` and every mount below it read-only, keeping the
// other flags.
std::string make_read_only(int fd) {
    struct mount_attr attributes = {};
    attributes.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(fd, "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes, sizeof attributes) == 0) return "";
    if (errno != ENOSYS) return error_text(errno);
    // Older kernels: remount the top mount, carrying its flags over.
    struct statvfs info;
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (fstatvfs(fd, &info) == 0) {
        if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
        if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
        if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
        if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
        if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
        if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    }
    if (mount(nullptr, fd_path(fd).c_str(), nullptr, flags, nullptr) == 0) return "";
    return error_text(errno);
}

}  // namespace

std::string make_binding(int root_fd, const Binding& binding) {
    if (binding.kind == 'e') return make_cover(root_fd, binding);
    bool optional = binding.kind == 'o';
    bool beneath = binding.kind == 'B' || binding.kind == 'R';
    auto fail = [&](const std::string& text) { return optional ? std::string() : text; };

    UniqueFd source(open(binding.source.c_str(), O_PATH | O_CLOEXEC));
    if (!source) return fail(binding.source + ": " + error_text(errno));
    const std::string& subpath = binding.subpath;
    if (!subpath.empty() && subpath != "." && subpath != "-") {
        // The subpath is resolved inside the source, so it can't reach
        // beyond it even through links.
        UniqueFd inner(beneath ? open_beneath(source.get(), subpath) : open_in_root(source.get(), subpath));
        if (!inner) return fail(binding.source + " " + subpath + ": " + error_text(errno));
        source = std::move(inner);
    }
    struct stat st;
    if (fstat(source.get(), &st) != 0) return fail(binding.source + ": " + error_text(errno));

    std::string failure;
    UniqueFd target = open_or_make_target(root_fd, binding.target, S_ISDIR(st.st_mode), failure);
    if (!target) return fail(failure);
    if (mount(fd_path(source.get()).c_str(), fd_path(target.get()).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("binding " + binding.source + " at " + binding.target + ": " + error_text(errno));
    if (binding.kind == 'r' || binding.kind == 'R') {
        // Opened again, the target is now the root of the new mount.
        UniqueFd mounted(open_in_root(root_fd, binding.target));
        if (!mounted) return "binding " + binding.target + ": " + error_text(errno);
        std::string error = make_read_only(mounted.get());
        if (!error.empty()) return "making " + binding.target + " read-only: " + error;
    }
    return "";
}

}  // namespace Torka::Containers
