// BootOptions.h
#pragma once
// What the engine tells the agent on the kernel command line. Pure code, so
// it is unit tested on the host.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Torka::Containers {

struct BootOptions {
    std::string home;                                          // vmhome=: where the "home" share goes
    std::string mode = "engine";                               // vmmode=: "engine" or "sandbox"
    std::vector<std::pair<std::string, std::string>> shares;  // vmshares=: (tag, path), in order
    std::string bridges;  // vmbridges=: bridge lines of the plan format, joined by ";"
};

// Reads vmhome=, vmmode=, vmshares= (tag:path pairs joined by ",") and vmbridges=. Words
// are split at spaces outside double quotes, and the quotes are dropped, as
// the kernel does. In paths "%XX" (two hexadecimal digits) stands for that
// byte: the engine writes "%", the double quote and control characters so.
// Paths must be absolute and tags plain words; anything else is skipped.
BootOptions parse_boot_options(std::string_view command_line);

}  // namespace Torka::Containers
