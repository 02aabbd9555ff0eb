#include "vm/PendingRemovals.h"

#include "base/Text.h"
#include "vm/ContainerAgent.h"

namespace Torka::Containers {

bool is_pending_removal(std::string_view line) {
    if (line.rfind("/data/", 0) != 0) return false;
    // "/data/" alone (or followed only by slashes) names the whole data disk.
    if (line.find_first_not_of('/', 6) == std::string_view::npos) return false;
    std::string closed = std::string(line) + "/";
    for (const std::string& text : {std::string(line), closed})
        if (text.find("/./") != std::string::npos || text.find("/../") != std::string::npos) return false;
    return true;
}

std::vector<std::string> pending_removal_batches(std::string_view file) {
    std::vector<std::string> batches;
    std::vector<std::string> batch;
    size_t length = 0;  // the batch's quoted paths, each counted with one separator
    auto finish = [&] {
        if (!batch.empty()) batches.push_back(join(batch, " "));
        batch.clear();
        length = 0;
    };
    for (auto& line : split(file, '\n')) {
        if (!is_pending_removal(line)) continue;
        std::string quoted = ContainerAgent::quote(line);
        if (length + quoted.size() >= 48001) finish();
        length += quoted.size() + 1;
        batch.push_back(std::move(quoted));
    }
    finish();
    return batches;
}

std::string pending_removal_command(const std::string& batch) {
    return "mkdir -p /data/.trash; t=$(mktemp -d /data/.trash/XXXXXX) || t=; i=0; for p in " + batch +
           "; do i=$((i+1)); { [ -n \"$t\" ] && mv \"$p\" \"$t/$i\" 2>/dev/null; } || rm -rf \"$p\"; done; exit 0";
}

}  // namespace Torka::Containers
