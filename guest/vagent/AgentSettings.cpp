// AgentSettings.cpp
#include "AgentRequests.h"
#include "Fd.h"
#include "Log.h"

#include <errno.h>
#include <stdlib.h>

namespace Torka::Containers {
namespace {
AgentSettings settings;  // written once by load_agent_settings, before any request thread
}

const AgentSettings& agent_settings() {
    return settings;
}

// Each of the four variables replaces its default only when it is set and non-empty, so an empty
// value keeps the default. settings is written here and read through agent_settings without a
// lock, so this runs before any request thread starts.
void load_agent_settings() {
    if (const char* folder = getenv("TORKA_VAGENT_RUN_DIR"); folder && *folder) settings.run_folder = folder;
    if (const char* runtime = getenv("TORKA_VAGENT_RUNTIME"); runtime && *runtime) settings.runtime = runtime;
    if (const char* folder = getenv("TORKA_VAGENT_FILTER_DIR"); folder && *folder) settings.filter_folder = folder;
    if (const char* folder = getenv("TORKA_VAGENT_DIGEST_DIR"); folder && *folder) settings.digest_folder = folder;
    // Makes the run folder itself, then its pids, console and configs subfolders, all from the
    // final run_folder. A failure is logged and loading goes on, so later requests may fail on a
    // missing folder.
    for (const char* sub : {"", "/pids", "/console", "/configs"}) {
        std::string folder = settings.run_folder + sub;
        if (!make_folders(folder)) log_line("%s couldn't be made: %s", folder.c_str(), error_text(errno).c_str());
    }
}

}  // namespace Torka::Containers
