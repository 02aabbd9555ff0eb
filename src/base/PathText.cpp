/*
 * Lexical path arithmetic on strings: joining paths, splitting off the folder and the name, making
 * a path absolute and normalising it, and confining relative paths to a folder. Apart from getcwd
 * nothing touches the file system, so symbolic links are not resolved. path_within builds on
 * full_path and is_inside to reject names that climb out with "..".
 */
#include "base/PathText.h"

#include "base/Text.h"

#include <climits>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    bool folder_slash = folder.back() == '/', name_slash = name.front() == '/';
    // "a/" joined with "/b" gives "a/b"; only one slash is dropped.
    if (folder_slash && name_slash) return folder + name.substr(1);
    if (folder_slash || name_slash) return folder + name;
    return folder + "/" + name;
}

static std::string without_trailing_slashes(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') end--;
    return path.substr(0, end);
}

std::string folder_of(const std::string& path) {
    std::string trimmed = without_trailing_slashes(path);
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    size_t end = slash;
    while (end > 0 && trimmed[end - 1] == '/') end--;
    return end == 0 ? "/" : trimmed.substr(0, end);
}

std::string name_of(const std::string& path) {
    std::string trimmed = without_trailing_slashes(path);
    if (trimmed == "/") return "/";
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string full_path(const std::string& path) {
    std::string absolute = path;
    if (!path.starts_with("/")) {
        char buffer[PATH_MAX];
        // If getcwd fails, the path is taken as relative to the root.
        std::string here = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        absolute = here + "/" + path;
    }
    std::vector<std::string> parts;
    for (auto& part : split(absolute, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." at the root stays at the root, so "/../etc" gives "/etc".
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
    // The added slash keeps "/data2/x" out of "/data", and the strict length check excludes the
    // folder itself. full is compared as given, so it must already be normalised.
    return full.size() > base.size() && full.starts_with(base);
}

std::optional<std::string> path_within(const std::string& folder, const std::string& relative) {
    // Example: folder "/srv/x" with "../y" normalises to "/srv/y", which is not inside, so the
    // result is none.
    std::string candidate = full_path(relative.starts_with("/") ? relative : folder + "/" + relative);
    if (!is_inside(folder, candidate)) return std::nullopt;
    return candidate;
}

}  // namespace Torka::Containers
