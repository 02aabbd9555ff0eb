/*
 * Works out the per-user product folders from HOME, the XDG variables and TORKA_ROOT, and provides
 * small path helpers. Every call reads the environment afresh, so a changed variable takes effect
 * at the next call. absolute_path works on text alone. make_folder_with_parents creates each
 * missing prefix in turn, and path_exists is a plain stat.
 */
#include "engine/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {

// An unset variable and an empty one both come back as "", and every caller treats them alike.
static std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full.front() != '/') {
        std::vector<char> buffer(4096);
        // The buffer doubles on each ERANGE, from 4096 to 8192 and so on, until the current folder
        // fits.
        while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
            if (errno != ERANGE) break;
            buffer.resize(buffer.size() * 2);
        }
        full = join_path(std::string(buffer.data()), full);
    }
    std::vector<std::string> parts;
    size_t at = 0;
    // The `<=` gives one last pass after the final slash, so a last component with no slash after
    // it is still taken. Tracing "/a/./b/../c": the parts go a, then a b, then a, then a c, giving
    // "/a/c".
    while (at <= full.size()) {
        size_t slash = full.find('/', at);
        if (slash == std::string::npos) slash = full.size();
        std::string part = full.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with nothing left to remove is dropped, so "/../x" gives "/x".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return "/";
    std::string result;
    for (auto& part : parts) result += "/" + part;
    return result;
}

int make_folder_with_parents(const std::string& path, mode_t mode) {
    if (path.empty()) return ENOENT;
    // Walk every prefix that ends before a "/" and the whole path.
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        if (at < path.size() && path[at - 1] == '/') continue;  // repeated slash
        std::string prefix = path.substr(0, at);
        struct stat info;
        if (::stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return ENOTDIR;
            continue;
        }
        // EEXIST is accepted because the folder may appear between the stat and the mkdir. The
        // stat that follows confirms that what exists is a folder.
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
        if (::stat(prefix.c_str(), &info) != 0) return errno;
        if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    }
    return 0;
}

bool path_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string Paths::home_folder() {
    std::string home = environment("HOME");
    if (!home.empty()) return home;
    // getpwuid_r gets a fixed 16 KiB buffer. A failed lookup, or an entry with no home folder,
    // falls through to "/".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

static std::string xdg_folder(const char* variable, const char* under_home) {
    std::string value = environment(variable);
    if (!value.empty()) return value;
    return join_path(Paths::home_folder(), under_home);
}

std::string Paths::user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::string Paths::user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
std::string Paths::user_cache_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }
std::string Paths::user_state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

std::string Paths::user_runtime_folder() {
    std::string value = environment("XDG_RUNTIME_DIR");
    return value.empty() ? user_cache_folder() : value;
}

std::string Paths::place(const std::string& kind, const std::string& xdg_folder) {
    std::string root = environment("TORKA_ROOT");
    if (!root.empty()) return join_path(root, kind);
    // kind is used only under TORKA_ROOT. For example, TORKA_ROOT=/r gives /r/data, while
    // XDG_DATA_HOME=/x gives /x/Torka.
    return join_path(xdg_folder, "Torka");
}

std::string Paths::data() { return place("data", user_data_folder()); }
std::string Paths::config() { return place("config", user_config_folder()); }
std::string Paths::cache() { return place("cache", user_cache_folder()); }
// For example: /r/state/Logs, or ~/.local/state/Torka/Logs when no variable is set.
std::string Paths::logs() { return join_path(place("state", user_state_folder()), "Logs"); }

}  // namespace Torka::Containers
