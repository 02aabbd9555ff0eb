#pragma once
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

}  // namespace Torka::Containers
