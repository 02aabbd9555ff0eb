#pragma once
#include <optional>
#include <string>

namespace Torka::Containers {

// Purely textual path helpers: no file is looked at.

// `folder` and `name` joined with exactly one "/" between them ("" + name gives name).
std::string join_path(const std::string& folder, const std::string& name);

// The folder part of a path: "." when it has no "/", "/" for a file in the root folder.
// Trailing slashes of `path` are ignored.
std::string folder_of(const std::string& path);
// The last component of a path (trailing slashes ignored; "/" for the root).
std::string name_of(const std::string& path);

// The path made absolute (against the working folder) and normalised textually: "." and
// ".." removed, no symbolic link resolved.
std::string full_path(const std::string& path);
// True when `full` (a full_path) lies strictly below `folder`.
bool is_inside(const std::string& folder, const std::string& full);
// The normalised path of `relative` below `folder` (an absolute `relative` is taken as it
// stands), or none when it would lie outside `folder`: the guard against ".." and
// absolute member names in archives.
std::optional<std::string> path_within(const std::string& folder, const std::string& relative);

}  // namespace Torka::Containers
