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
//
// `fresh` checks the bundle's config.json, which the engine writes on the
// host's share just before the RUN, into a folder of that start's own: the
// runtime must read this start's file, never an earlier one.
//
// Pure code, unit tested on the host; the agent applies the steps
// (apply_preparation in AgentRequests.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

struct PreparationStep {
    enum Kind { ROOT, FILE, RESOLVER, FRESH } kind = ROOT;
    std::string path;    // ROOT: the image's root folder (the overlay's lower folder); else the file
    std::string folder;  // ROOT: the container's folder
    std::string text;    // FILE: the content; RESOLVER: the template; FRESH: the marker
};

struct PreparationParse {
    std::optional<std::vector<PreparationStep>> steps;
    std::string error;
};

// Paths must be absolute and hold no ".." or control character; a root step's
// paths hold no "," or ":" either (the overlay options are a comma- and
// colon-separated list).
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
