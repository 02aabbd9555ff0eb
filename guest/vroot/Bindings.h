// Bindings.h
#pragma once
// The bind mounts vroot makes inside the new root, each resolved so that no
// symbolic link can lead it out of the root (or out of its source).

#include <string>

namespace Torka::Containers {

struct Binding {
    // 'b' read-write, 'r' read-only, 'o' optional (skipped when it can't be made);
    // 'B', 'R': read-write, read-only, with the subpath reached beneath the source
    // without following any link or crossing a mount (a folder of a share); 'e': an
    // empty read-only file system over the target (no source)
    char kind = 'b';
    std::string source;    // a path in the VM
    std::string subpath;   // within source; "", "." or "-" mean the source itself
    std::string target;    // a path inside the root
};

// Makes the binding under the root open as `root_fd`. Returns an empty text
// on success (or when an optional binding was skipped), else what failed.
std::string make_binding(int root_fd, const Binding& binding);

}  // namespace Torka::Containers
