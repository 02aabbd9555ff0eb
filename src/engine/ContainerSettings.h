#pragma once
#include "engine/ContainerPaths.h"

namespace Torka::Containers {

// The size of the container VM, kept in `settings.json` as {"memoryMB": .., "cpus": ..}.
// The desktop application writes the file; the engine only reads it.
struct ContainerSettings {
    int memory_mb;
    int cpus;

    ContainerSettings(int memory_mb, int cpus) : memory_mb(memory_mb), cpus(cpus) {}

    // 4096 MiB, and half the host's processors when it has more than 3, else 2.
    static ContainerSettings standard();
    static ContainerSettings standard_for(int host_processors);
    // The processors this process may run on.
    static int host_processors();

    // The settings file's values when it parses and holds cpus > 0 and memoryMB > 511 (both in
    // the int range), else the standard settings. Never fails and never writes the file.
    static ContainerSettings load(const ContainerPaths& paths);
    // Makes the root folder and writes the file atomically; throws std::system_error.
    void save(const ContainerPaths& paths) const;
};

}  // namespace Torka::Containers
