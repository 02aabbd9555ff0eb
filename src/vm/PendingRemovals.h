#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// The rules for paths removed at the next start of the VM (queued while it was off).

// Whether a queued line may be removed: it must lie below "/data/" (never "/data/" itself)
// and must not climb out with "/./" or "/../" components.
bool is_pending_removal(std::string_view line);

// The usable lines of a pending removals file, shell-quoted and grouped into batches that
// keep each command line below 48001 bytes; each batch is its quoted paths joined by spaces.
std::vector<std::string> pending_removal_batches(std::string_view file);

// The shell command that moves each path of a batch into a fresh trash folder (removing it
// directly when the move fails).
std::string pending_removal_command(const std::string& batch);

// Empties the trash in the background and gives the space back to the host.
inline constexpr const char* EMPTY_TRASH_COMMAND =
    "[ -d /data/.trash ] && (setsid sh -c 'rm -rf /data/.trash; sync; fstrim /data' </dev/null >/dev/null 2>&1 &); "
    "exit 0";

}  // namespace Torka::Containers
