// Unpacking a build context on the host, confined to its folder: every member is made
// relative to a descriptor of its parent folder, reached one component at a time without
// following links, so neither a hostile name nor a link planted by an earlier member can
// lead a write out of the folder.
#include "images/BuildContext.h"

#include "base/DockerError.h"
#include "base/Files.h"
#include "base/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Torka::Containers::BuildContext {

namespace {

[[noreturn]] void refuse(const std::string& what, const std::string& name) {
    throw DockerError(400, "The build context holds " + what + ": " + name);
}

[[noreturn]] void fail(const std::string& doing, const std::string& name) {
    throw std::system_error(errno, std::generic_category(), "build context: can't " + doing + " " + name);
}

// The components of a member name; ".." anywhere and absolute names are refused, "." and
// empty components dropped ("./a//b" is a/b).
std::vector<std::string> components_of(const std::string& name, const char* what) {
    if (!name.empty() && name[0] == '/') refuse(std::string(what) + " with an absolute name", name);
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= name.size()) {
        size_t slash = name.find('/', from);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") refuse(std::string(what) + " that leads out of it", name);
        parts.push_back(std::move(part));
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
    return path;
}

// The folder that holds the last component, made where missing (mode 0755). A component
// that exists as anything but a folder (a link above all) refuses the member.
UniqueFd parent_of(int root, const std::vector<std::string>& parts, const std::string& name) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current) fail("open", name);
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) fail("make", name);
            next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (errno == ELOOP || errno == ENOTDIR) refuse("a member behind a link or a file", name);
            fail("open", name);
        }
        current.reset(next);
    }
    return current;
}

// Makes room for a new member: whatever an earlier member left under the name goes, but a
// folder only when it is empty (tar's rule: a later file doesn't replace a folder's tree).
void clear_name(int parent, const std::string& last, const std::string& name) {
    struct stat st;
    if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(parent, last.c_str(), flags) != 0) fail("replace", name);
}

// Times are a nicety: a failure to set them loses nothing.
void times_of(const TarEntry& entry, struct timespec (&times)[2]) {
    times[0].tv_sec = times[1].tv_sec = entry.mtime;
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(entry.mtime_microseconds) * 1000;
}

void set_time(int parent, const char* last, const TarEntry& entry) {
    struct timespec times[2];
    times_of(entry, times);
    ::utimensat(parent, last, times, AT_SYMLINK_NOFOLLOW);
}

void set_time(int fd, const TarEntry& entry) {
    struct timespec times[2];
    times_of(entry, times);
    ::futimens(fd, times);
}

int open_beneath(const std::string& folder, const std::string& path, int flags) {
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return -1;
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how));
}

// The docker CLI's classic build sends a Dockerfile from outside the context, and the
// .dockerignore entry that hides it, appended to the context's tar without the last
// member's padding and without the end of the archive; the daemon's tar reader takes that.
// So a plain tar that ends inside a block is completed with zeros here. (A compressed
// stream is left as it is: zeros would be garbage to its decoder. A body cut short by a
// client that went away ends the same way, but that build is cancelled with its client.)
TarRead completed(const TarRead& read) {
    struct State {
        int64_t total = 0;
        std::string head;
        int64_t padding = -1;  // -1 until the source ended
    };
    auto state = std::make_shared<State>();
    return [read, state](char* buffer, size_t size) -> size_t {
        if (state->padding < 0) {
            size_t got = read(buffer, size);
            if (got > 0) {
                if (state->head.size() < 6) state->head.append(buffer, std::min(got, 6 - state->head.size()));
                state->total += static_cast<int64_t>(got);
                return got;
            }
            const std::string& head = state->head;
            bool compressed = head.starts_with("\x1f\x8b") || head.starts_with("BZh") ||
                              head.starts_with("\xfd" "7zXZ") || head.starts_with("\x28\xb5\x2f\xfd");
            int64_t partial = state->total % 512;
            state->padding = compressed || partial == 0 ? 0 : (512 - partial) + 1024;
        }
        size_t count = static_cast<size_t>(std::min<int64_t>(state->padding, static_cast<int64_t>(size)));
        std::memset(buffer, 0, count);
        state->padding -= static_cast<int64_t>(count);
        return count;
    };
}

}  // namespace

void extract(const TarRead& read, const std::string& folder, const std::string& dockerfile, size_t dockerfile_limit) {
    UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) fail("open", folder);
    TarReader reader(completed(read));
    // Folders get their modes once everything is in them: a read-only folder of the context
    // must still take the members below it.
    std::vector<std::pair<std::string, TarEntry>> folders;
    while (auto entry = reader.next()) {
        const std::string& name = entry->name;
        auto parts = components_of(name, "a member");
        if (parts.empty()) continue;
        switch (entry->type) {
        case TarEntryType::CHARACTER_DEVICE:
        case TarEntryType::BLOCK_DEVICE:
            refuse("a device node", name);
        case TarEntryType::FIFO:
            continue;
        default:
            break;
        }
        UniqueFd parent = parent_of(root.get(), parts, name);
        const std::string& last = parts.back();
        std::string path = joined(parts);

        if (entry->is_directory()) {
            struct stat st;
            if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                clear_name(parent.get(), last, name);
            if (::mkdirat(parent.get(), last.c_str(), 0700) != 0 && errno != EEXIST) fail("make", name);
            folders.emplace_back(path, *entry);
            continue;
        }
        clear_name(parent.get(), last, name);
        if (entry->type == TarEntryType::SYMBOLIC_LINK) {
            if (::symlinkat(entry->link_name.c_str(), parent.get(), last.c_str()) != 0) fail("link", name);
            set_time(parent.get(), last.c_str(), *entry);
        } else if (entry->type == TarEntryType::HARD_LINK) {
            auto target_parts = components_of(entry->link_name, "a hard link");
            if (target_parts.empty()) refuse("a hard link that leads out of it", name);
            UniqueFd target_parent = parent_of(root.get(), target_parts, name);
            struct stat st;
            if (::fstatat(target_parent.get(), target_parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                refuse("a hard link to something other than a file of it", name);
            if (::linkat(target_parent.get(), target_parts.back().c_str(), parent.get(), last.c_str(), 0) != 0)
                fail("link", name);
        } else if (entry->is_regular_file()) {
            if (path == dockerfile && entry->size >= 0 && static_cast<uint64_t>(entry->size) > dockerfile_limit)
                throw DockerError(400, "The Dockerfile " + dockerfile + " is larger than the " +
                                           std::to_string(dockerfile_limit / (1024 * 1024)) +
                                           " MiB that a build reads.");
            UniqueFd file(::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   0600));
            if (!file) fail("write", name);
            reader.copy_data([&](std::string_view data) {
                if (!write_all(file.get(), data)) fail("write", name);
            });
            // The owner keeps reading: the VM reads the context through a share that runs as
            // this user.
            ::fchmod(file.get(), (entry->mode & 07777) | 0400);
            set_time(file.get(), *entry);
        }
        // Other member types (none a tar writer of a context makes) are skipped.
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        UniqueFd fd(open_beneath(folder, it->first, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        if (!fd) continue;  // replaced by a later member
        // The owner keeps its rights, so the engine can delete the folder after the build.
        ::fchmod(fd.get(), (it->second.mode & 07777) | 0700);
        set_time(fd.get(), it->second);
    }
}

std::optional<std::string> read_file(const std::string& folder, const std::string& path, size_t limit) {
    UniqueFd fd(open_beneath(folder, path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (text.size() + static_cast<size_t>(got) > limit)
            throw DockerError(400, "The Dockerfile " + path + " is larger than the " +
                                       std::to_string(limit / (1024 * 1024)) + " MiB that a build reads.");
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

}  // namespace Torka::Containers::BuildContext
