#pragma once
#include <optional>
#include <string>

#include "engine/ContainerPaths.h"

// Runs the engine on `paths` until it quits and returns the process exit code (0 after a
// signal, 75 after a restart request; after a failed start 0 with `service`, else 1).
// `socket` is the --socket value, `memory` and `cpus` the --memory and --cpus values (0 when
// not given). Defined by the API layer, which owns the engine object; declared here, at global
// scope, so that the program entry needs nothing above this folder.
int torka_run_engine(const Torka::Containers::ContainerPaths& paths, std::optional<std::string> socket, int memory,
                     int cpus, bool service);
