// DeletingFind.h
#pragma once
// A small `find` for expressions that delete. BusyBox's find, which vroot
// otherwise runs, has no -delete; this one covers what deleting callers use:
//
//   find PATH... [-mindepth N] [-maxdepth N] [!|-not] [-type C] ... -delete [-print]
//
// Tests and actions are joined by "and", each possibly negated; symbolic
// links are never followed; -delete implies a depth-first walk, as in GNU
// find. Runs in the process's own root (after vroot's chroot).

#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// The exit status of the search (0, or 1 when some path failed), or none when
// the arguments (after "find") are not an expression with -delete that this
// find understands.
std::optional<int> run_deleting_find(const std::vector<std::string>& arguments);

}  // namespace Torka::Containers
