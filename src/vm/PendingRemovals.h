#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// The rules for paths removed at the next start of the VM (queued while it was off).

// Whether a queued line may be removed: it must lie below "/data/" (never "/data/" itself),
// must not climb out with "/./" or "/../" components, and holds no control character.
bool is_pending_removal(std::string_view line);

// The usable lines of a pending removals file, shell-quoted and grouped into batches that
// keep each command line below 48001 bytes; each batch is its quoted paths joined by spaces.
// Only whole lines count: text after the last line break is what a crash cut off while it
// was being appended ("/data/images/" of "/data/images/<key>"), never a path to remove.
std::vector<std::string> pending_removal_batches(std::string_view file);

// Appends `path` as one line to the pending removals file `file` (made with mode 0600 when
// missing) and syncs it, and the folder when the file is new, before it returns: a removal
// that was promised survives a power loss. A torn last line that an earlier crash left is
// cut off first, so it can't join the new line. False when the file can't be written.
bool append_pending_removal(const std::string& file, std::string_view path);

// Removes every line that is exactly `path` from the pending removals file `file` (a removal
// that was done while the VM ran), writing the rest to a new file that replaces it; the file
// goes when nothing is left. A torn last line is dropped with it. False when the file can't
// be rewritten (it then still holds `path`, which is harmless: removing a path twice is).
bool drop_pending_removal(const std::string& file, std::string_view path);

// The shell command that moves each path of a batch into a fresh trash folder (removing it
// directly when the move fails).
std::string pending_removal_command(const std::string& batch);

// Empties the trash in the background and gives the space back to the host.
inline constexpr const char* EMPTY_TRASH_COMMAND =
    "[ -d /data/.trash ] && (setsid sh -c 'rm -rf /data/.trash; sync; fstrim /data' </dev/null >/dev/null 2>&1 &); "
    "exit 0";

}  // namespace Torka::Containers
