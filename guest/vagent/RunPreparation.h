// RunPreparation.h
#pragma once
// What a RUN does in the VM before the runtime starts, sent with the request
// so a plain start needs no shell round trip: each program started costs
// tens of milliseconds in a VM without hardware acceleration. One step per
// line, words separated by one space, each word percent-encoded as the path
// fields of request lines are:
//
//   root <image root> <container folder>   the overlay root at <folder>/rootfs
//   file <path> <text>                     the file holds exactly <text>
//   resolver <path> <template>             a resolver file, see fill_resolver
//   fresh <path> <marker>                  wait until the file holds <marker>
//   share <root> <inside> <point>          <inside> below the share mounted at
//                                          <root>, reached without following any
//                                          symbolic link or crossing a mount,
//                                          bound at <point>
//   subpath <root> <inside> <point>        <inside> resolved in the volume or
//                                          image root <root> as if it were "/",
//                                          bound at <point>
//
// `fresh` checks the bundle's config.json, which the engine writes on the
// host's share just before the RUN, into a folder of that start's own: the
// runtime must read this start's file, never an earlier one.
//
// `share` and `subpath` stage a container's mount: the agent opens the source
// itself, beneath its root, and the runtime binds the staging point, never the
// source's path. A link that a container swaps into a shared folder (or into
// a volume) after the engine's checks can then neither lead the mount to the
// VM's own files nor to another part of the share. A bind's path was resolved
// on the host, so a link met on the way is refused, not followed. Points lie
// below STAGING_FOLDER; <inside> is relative ("" for the root itself).
//
// Pure code, unit tested on the host; the agent applies the steps
// (apply_preparation in AgentRequests.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// The folder of the staging points of `share` and `subpath` steps.
inline constexpr const char* STAGING_FOLDER = "/run/torka/binds";

struct PreparationStep {
    enum Kind { ROOT, FILE, RESOLVER, FRESH, SHARE, SUBPATH } kind = ROOT;
    // ROOT: the image's root folder (the overlay's lower folder); SHARE, SUBPATH: the
    // staging point; else the file
    std::string path;
    std::string folder;  // ROOT: the container's folder; SHARE, SUBPATH: the root opened beneath
    // FILE: the content; RESOLVER: the template; FRESH: the marker; SHARE, SUBPATH: the
    // path inside the root
    std::string text;
};

struct PreparationParse {
    std::optional<std::vector<PreparationStep>> steps;
    std::string error;
};

// Paths must be absolute and hold no ".." or control character; a root step's
// paths hold no "," or ":" either (the overlay options are a comma- and
// colon-separated list). A staging point lies below STAGING_FOLDER, and the
// path inside a staged mount's root is relative, without ".." or control
// characters.
PreparationParse parse_preparation(std::string_view text);

// The resolver file of a template. Each template line is one of
//
//   =<text>                <text> as it is
//   ?nameservers <address> the VM's own "nameserver" lines, or
//                          "nameserver <address>" when it has none
//   ?search                the VM's first "search" line, if it has one
//
// `vm_file` is the VM's own resolver file (none when it isn't there). A line
// of the VM's file counts from its first byte, and its last line counts
// without a line break. Every output line ends with "\n".
std::string fill_resolver(std::string_view template_text, const std::optional<std::string>& vm_file);
// Whether the template reads the VM's file (and so waits for the VM's network).
bool resolver_reads_vm(std::string_view template_text);

}  // namespace Torka::Containers
