#pragma once
#include "base/PathText.h"

#include <string>
#include <sys/types.h>

namespace Torka::Containers {

// The product-wide per-user places, and the platform folders they are found from.
//
// A place is the subfolder named by its kind inside $TORKA_ROOT when that variable is set
// and not empty (so a whole product instance can be moved, as tests do), else the folder
// "Torka" of the matching XDG folder.
class Paths {
public:
    // `<$TORKA_ROOT>/<kind>`, or `<xdg_folder>/Torka`.
    static std::string place(const std::string& kind, const std::string& xdg_folder);

    static std::string data();    // kind "data", the user data folder
    static std::string config();  // kind "config", the user config folder
    static std::string cache();   // kind "cache", the user cache folder
    static std::string logs();    // kind "state", the user state folder, then "Logs"

    // Platform folders. The home folder is $HOME when set and not empty, else the password
    // database's entry of the real user. The XDG folders are their variables when set and not
    // empty, else their usual places under the home folder (~/.local/share, ~/.config,
    // ~/.cache, ~/.local/state). The runtime folder is $XDG_RUNTIME_DIR, or the user cache
    // folder when that is unset or empty.
    static std::string home_folder();
    static std::string user_data_folder();
    static std::string user_config_folder();
    static std::string user_cache_folder();
    static std::string user_state_folder();
    static std::string user_runtime_folder();
};

// `path` made absolute against the current folder, with ".", ".." and empty components
// removed ("/.." stays "/"); a lone "/" stays. Purely textual: no symbolic link is followed.
std::string absolute_path(const std::string& path);

// Makes `path` and every missing parent with `mode`. A folder that exists already is accepted
// as it is. Returns 0, or the errno value of the first failure (ENOTDIR when a component
// exists but is not a folder).
int make_folder_with_parents(const std::string& path, mode_t mode);

// True when something exists at `path` (symbolic links followed).
bool path_exists(const std::string& path);

}  // namespace Torka::Containers
