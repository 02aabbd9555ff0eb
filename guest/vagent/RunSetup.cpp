// RunSetup.cpp
// Applies the preparation steps of a RUN (RunPreparation.h) with system calls:
// the container's overlay root, its network files, its resolver file and its
// staged mounts.
#include "AgentRequests.h"
#include "Fd.h"
#include "RunPreparation.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Torka::Containers {
namespace {

// The overlay of the image's root with the container's upper folder at <folder>/rootfs,
// unless something is mounted there already (a restart in the same boot): a mount
// point has another device than its parent folder.
bool mount_root(const PreparationStep& step, std::string& failure) {
    const std::string& folder = step.folder;
    for (const char* name : {"/upper", "/work", "/rootfs"})
        if (!make_folders(folder + name)) {
            failure = folder + name + " couldn't be made: " + error_text(errno);
            return false;
        }
    std::string root = folder + "/rootfs";
    struct stat parent, mounted;
    if (stat(folder.c_str(), &parent) != 0 || stat(root.c_str(), &mounted) != 0) {
        failure = root + ": " + error_text(errno);
        return false;
    }
    if (parent.st_dev == mounted.st_dev) {
        std::string options = "lowerdir=" + step.path + ",upperdir=" + folder + "/upper,workdir=" + folder + "/work";
        if (mount("overlay", root.c_str(), "overlay", 0, options.c_str()) != 0) {
            failure = "mounting the image's root at " + root + " failed: " + error_text(errno);
            return false;
        }
    }
    // Every container has an empty /.dockerenv; an image's link of that name is replaced.
    std::string marker = root + "/.dockerenv";
    struct stat found;
    if (lstat(marker.c_str(), &found) == 0 && S_ISLNK(found.st_mode)) unlink(marker.c_str());
    if (lstat(marker.c_str(), &found) != 0) {
        UniqueFd fd(open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            failure = marker + " couldn't be made: " + error_text(errno);
            return false;
        }
    }
    return true;
}

// Written in place, not replaced: a container that shares this one's network files
// keeps seeing them through its bind mounts.
bool write_in_place(const std::string& path, std::string_view text, std::string& failure) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), text)) {
        failure = path + " couldn't be written: " + error_text(errno);
        return false;
    }
    return true;
}

// The VM's resolver file appears once its network is up: a template that reads it waits
// for that (at most 5 s; a VM without a network keeps the fallback).
std::optional<std::string> vm_resolver() {
    std::string ready = agent_settings().run_folder + "/net.ready";
    for (int i = 0; i < 100 && access(ready.c_str(), F_OK) != 0; i++) usleep(50 * 1000);
    std::string text;
    if (!read_small_file("/etc/resolv.conf", text, 1 << 16)) return std::nullopt;
    return text;
}

// Reads the file (again every 50 ms, for at most 3 s) until it holds the marker.
// A start's folder is new, so the first read normally finds it.
bool wait_until_fresh(const PreparationStep& step, std::string& failure, FreshFile* fresh) {
    for (int attempt = 0;; attempt++) {
        std::string text;
        if (read_small_file(step.path, text, 16 << 20) && text.find(step.text) != std::string::npos) {
            if (fresh) *fresh = {step.path, std::move(text)};
            return true;
        }
        if (attempt >= 60) {
            failure = step.path + " on the host's share isn't the one this start wrote";
            return false;
        }
        usleep(50 * 1000);
    }
}

// Opens the source of a staged mount beneath its root. A share's path was resolved on
// the host: any link on the way (or a mount a container propagated into the share) is
// something the host didn't check, and fails the open. A subpath is resolved inside its
// volume or image as if that were "/", as the start script resolved it.
UniqueFd open_staged_source(const PreparationStep& step, std::string& failure) {
    UniqueFd root(open(step.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        failure = step.folder + ": " + error_text(errno);
        return root;
    }
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = step.kind == PreparationStep::SHARE ? RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV
                                                      : RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    std::string inside = step.text.empty() ? "." : step.text;
    UniqueFd source(static_cast<int>(syscall(SYS_openat2, root.get(), inside.c_str(), &how, sizeof how)));
    if (!source) {
        int error = errno;
        failure = step.folder + "/" + step.text + (step.kind == PreparationStep::SHARE && (error == ELOOP || error == EXDEV)
                                                       ? " leads out of what the host checked (a link or a mount on the way)"
                                                       : ": " + error_text(error));
    }
    return source;
}

// Takes down whatever an earlier start left at a staging point.
void clear_point(const std::string& point) {
    while (umount2(point.c_str(), MNT_DETACH) == 0) {
    }
    if (unlink(point.c_str()) != 0 && errno == EISDIR) rmdir(point.c_str());
}

// Opens a staged mount's source and binds it at its point, made as a folder or an empty
// file after what the source is.
bool stage_mount(const PreparationStep& step, StagedMounts* staged, std::string& failure) {
    if (!staged) {
        failure = "a mount is staged only for a RUN";
        return false;
    }
    UniqueFd source = open_staged_source(step, failure);
    if (!source) return false;
    struct stat st;
    if (fstat(source.get(), &st) != 0) {
        failure = step.folder + "/" + step.text + ": " + error_text(errno);
        return false;
    }
    const std::string& point = step.path;
    std::string parent = point.substr(0, point.rfind('/'));
    if (!make_folders(parent)) {
        failure = parent + " couldn't be made: " + error_text(errno);
        return false;
    }
    clear_point(point);
    if (S_ISDIR(st.st_mode) ? mkdir(point.c_str(), 0700) != 0 : mknod(point.c_str(), S_IFREG | 0600, 0) != 0) {
        failure = point + " couldn't be made: " + error_text(errno);
        return false;
    }
    staged->add(point);
    // The descriptor's own path names the opened object, whatever its path leads to now.
    std::string opened = "/proc/self/fd/" + std::to_string(source.get());
    if (mount(opened.c_str(), point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        failure = "binding " + step.folder + "/" + step.text + " at " + point + ": " + error_text(errno);
        return false;
    }
    return true;
}

}  // namespace

void StagedMounts::release() {
    for (auto& point : points_) {
        clear_point(point);
        // The container's folder of points, once empty.
        rmdir(point.substr(0, point.rfind('/')).c_str());
    }
    points_.clear();
}

bool apply_preparation(const std::string& text, std::string& failure, FreshFile* fresh, StagedMounts* staged) {
    PreparationParse parse = parse_preparation(text);
    if (!parse.steps) {
        failure = parse.error;
        return false;
    }
    for (auto& step : *parse.steps) {
        switch (step.kind) {
            case PreparationStep::ROOT:
                if (!mount_root(step, failure)) return false;
                break;
            case PreparationStep::FILE:
                if (!write_in_place(step.path, step.text, failure)) return false;
                break;
            case PreparationStep::FRESH:
                if (!wait_until_fresh(step, failure, fresh)) return false;
                break;
            case PreparationStep::SHARE:
            case PreparationStep::SUBPATH:
                if (!stage_mount(step, staged, failure)) return false;
                break;
            case PreparationStep::RESOLVER: {
                auto vm_file = resolver_reads_vm(step.text) ? vm_resolver() : std::nullopt;
                if (!write_in_place(step.path, fill_resolver(step.text, vm_file), failure)) return false;
                break;
            }
        }
    }
    return true;
}

}  // namespace Torka::Containers
