#pragma once
#include "images/TarFormat.h"

#include <cstddef>
#include <optional>
#include <string>

namespace Torka::Containers {

// The files of a classic build's context, unpacked on the host into a folder of the
// build's scratch folder, which the VM's BuildKit reads through the home share.
//
// A context comes from a client, so it is unpacked as an archive from anyone must be:
// nothing it holds may change anything outside the folder. Member names with a ".."
// component or an absolute name, members whose parent is a link (planted by an earlier
// member), hard links to anything but a regular file of the context, and device nodes are
// refused with DockerError 400; FIFOs are skipped. Links themselves are kept as they are:
// BuildKit reads them as links and never follows them out of the context.
namespace BuildContext {

// Unpacks the archive `read` gives (plain tar or compressed) into `folder`, an empty folder.
// `dockerfile` is the Dockerfile's path inside the context: a member of that name larger than
// `dockerfile_limit` bytes fails at once with 400, before its data is read.
void extract(const TarRead& read, const std::string& folder, const std::string& dockerfile, size_t dockerfile_limit);

// The text of the file `path` inside the context `folder` (links followed only inside the
// folder), or none when it is missing or not a regular file. More than `limit` bytes raise
// DockerError 400.
std::optional<std::string> read_file(const std::string& folder, const std::string& path, size_t limit);

}  // namespace BuildContext

}  // namespace Torka::Containers
