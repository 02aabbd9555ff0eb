// SeccompCache.h
#pragma once
// The seccomp programs that the runtime compiled for earlier starts, by the key
// of their profile (SeccompFilters.h). They are kept on the data disk, so that
// the first start after a boot finds them too. Each guest build (kernel,
// runtime, libseccomp) has its own folder, since another build may compile the
// same profile to another program; the folders of other builds are removed.
//
// A program is kept only when it is whole and the runtime wrote it for a start
// that it took to the container's process: the kernel loaded it then. As it
// keeps one, the agent records the program's SHA-256 on the VM's root disk,
// which no container's files lie on. A program is loaded again only when its
// bytes match that record: one that anything else wrote or changed on the data
// disk (which holds every container's files) is removed and the profile is
// compiled anew, so a planted program never reaches the kernel.

#include "../../src/base/UniqueFd.h"

#include <optional>
#include <string>

namespace Torka::Containers {

// One start through the runtime: the program it can load as it is, or the one it
// compiles, kept for the next start with the same profile.
class CompiledFilter {
public:
    // Looks at `bundle`'s config.json: `config` when given (the text just read), else
    // read now. With a program kept for its key, writes `copy`: the config with the
    // program added, for the runtime's --config.
    CompiledFilter(const std::string& bundle, std::optional<std::string> config, std::string container,
                   std::string copy);
    ~CompiledFilter();  // removes the copy
    CompiledFilter(const CompiledFilter&) = delete;
    CompiledFilter& operator=(const CompiledFilter&) = delete;

    // The file the runtime reads instead of the bundle's config.json, if any.
    std::optional<std::string> config() const;

    // While the runtime starts the container: without a kept program, opens the file
    // that the runtime compiles the profile into once it is there, so that it can
    // still be read after the runtime removed it with the container's state.
    void watch();
    // The container's process `pid` runs: keeps the program if the kernel already
    // filters the process.
    void started(int pid);
    // The runtime ended; `started`: it had started the container's process. A
    // kept program that the runtime didn't start a process with is dropped.
    void ended(bool started);

private:
    void keep();

    std::string key_;        // empty: the config has no key, nothing to do
    std::string container_;
    std::string copy_;
    bool uses_copy_ = false;
    bool done_ = false;      // kept, or nothing more to keep
    UniqueFd compiled_;      // the runtime's file of the compiled program
};

}  // namespace Torka::Containers
