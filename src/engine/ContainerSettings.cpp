/*
 * Sizes the container VM. load reads settings.json and falls back to a size derived from the
 * processors this process may use; save writes the memory and cpus pair back, making the root
 * folder first.
 */
#include "engine/ContainerSettings.h"

#include <cerrno>
#include <climits>
#include <sched.h>
#include <system_error>
#include <unistd.h>

#include "base/JsonData.h"
#include "engine/Paths.h"

namespace Torka::Containers {

int ContainerSettings::host_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the processors this process may run on, which can be fewer
    // than the machine has online.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    // If the affinity call fails or gives 0, the online processor count is used, and 1 if that is
    // unavailable too.
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

ContainerSettings ContainerSettings::standard_for(int host_processors) {
    // Examples: 8 processors give 4 cpus, while 3 or 1 processor give 2. Memory is always 4096.
    return ContainerSettings(4096, host_processors > 3 ? host_processors / 2 : 2);
}

ContainerSettings ContainerSettings::standard() { return standard_for(host_processors()); }

ContainerSettings ContainerSettings::load(const ContainerPaths& paths) {
    auto node = JsonData::read_file(paths.settings());
    if (!node || !node->is_object()) return standard();
    int64_t memory = JsonData::int_of(*node, "memoryMB", 0);
    int64_t cpus = JsonData::int_of(*node, "cpus", 0);
    // Values beyond the int range are as unusable as missing ones.
    if (cpus > 0 && cpus <= INT_MAX && memory > 511 && memory <= INT_MAX)
        return ContainerSettings(static_cast<int>(memory), static_cast<int>(cpus));
    return standard();
}

void ContainerSettings::save(const ContainerPaths& paths) const {
    // The root folder may not exist yet on a first save, and write_atomically needs its folder.
    int failure = make_folder_with_parents(paths.root(), 0700);
    if (failure != 0) throw std::system_error(failure, std::generic_category(), paths.root() + " couldn't be made");
    Json node = Json::object();
    node["memoryMB"] = memory_mb;
    node["cpus"] = cpus;
    JsonData::write_atomically(paths.settings(), node);
}

}  // namespace Torka::Containers
