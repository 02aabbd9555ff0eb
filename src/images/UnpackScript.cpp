#include "images/UnpackScript.h"

#include "base/Text.h"
#include "vm/ContainerAgent.h"

namespace Torka::Containers {

namespace {

// Runs a deleting `vroot ... find` over batches of paths read from a list file; the
// root is the inline script's $0. Only a failure of vroot itself (status 125) stops
// the unpack: a path that is already gone is no error.
std::string find_batches(const std::string& list, const std::string& test) {
    return "xargs -0 -r -s 262144 sh -c 'vroot \"$0\" find \"$@\" " + test +
           " 2>\"$0.log\" || [ $? != 125 ] || { cat \"$0.log\" >&2; exit 1; }' \"$r\" < " +
           ContainerAgent::quote(list);
}

std::string remove_batches(const std::string& list) {
    return "xargs -0 -r -s 262144 vroot \"$r\" rm -rf -- < " + ContainerAgent::quote(list);
}

void add_layer(std::vector<std::string>& commands, const UnpackStep& step) {
    if (step.index == 0) {
        // Shell tests first: under software emulation every process counts.
        commands.push_back("[ ! -e \"$b.tmp\" ] || rm -rf \"$b.tmp\"");
        commands.push_back("[ ! -e \"$b\" ] || rm -rf \"$b\"");
        commands.push_back("mkdir -p \"$r\"");
    }
    if (step.folders) commands.push_back(find_batches(*step.folders, "-maxdepth 0 ! -type d -delete"));
    if (step.opaque) commands.push_back(find_batches(*step.opaque, "-mindepth 1 -delete"));
    if (step.gone) commands.push_back(remove_batches(*step.gone));
    if (step.blob) {
        std::string extract = "vroot \"$r\" tar -x --numeric-owner -C /";
        if (step.format == UnpackStep::Format::PLAIN) {
            commands.push_back(extract + " < " + ContainerAgent::quote(*step.blob));
        } else {
            // dash has no pipefail: a failing decompressor leaves a mark that is checked after.
            std::string tool = step.format == UnpackStep::Format::GZIP ? "gzip -dc" : "zstd -dcq";
            std::string mark = "\"$b.tmp/.failed-" + std::to_string(step.index) + "\"";
            commands.push_back("{ " + tool + " < " + ContainerAgent::quote(*step.blob) + " || : > " + mark + "; } | " +
                               extract);
            commands.push_back("[ ! -e " + mark + " ] || { echo 'the layer could not be decompressed' >&2; exit 1; }");
        }
    }
    if (step.whiteouts) commands.push_back(remove_batches(*step.whiteouts));
    if (step.last) {
        commands.push_back("[ ! -e \"$r.log\" ] || rm -f \"$r.log\"");
        // The root's files reach the data disk before its name and mark do, and the mark
        // before the engine trusts it: a VM that dies with the engine must not leave a
        // marked root whose files were still in its page cache (they would read as empty).
        commands.push_back("sync -f \"$b.tmp\"");
        commands.push_back("mv \"$b.tmp\" \"$b\"");
        commands.push_back(": > \"$b/.complete\"");
        commands.push_back("sync -f \"$b\"");
    }
    commands.push_back("echo '" + std::string(LAYER_DONE) + std::to_string(step.index) + "'");
    commands.push_back("echo");
    commands.push_back("echo");
}

}  // namespace

std::string unpack_script(const std::vector<UnpackStep>& steps) {
    if (steps.empty()) return "true";
    std::vector<std::string> commands = {"set -e", "b=" + ContainerAgent::quote(steps.front().root),
                                         "r=\"$b.tmp/rootfs\""};
    if (steps.front().index > 0)
        commands.push_back("[ -d \"$r\" ] || { echo 'the layers below are gone from the VM' >&2; exit 1; }");
    for (auto& step : steps) add_layer(commands, step);
    return join(commands, "; ");
}

}  // namespace Torka::Containers
