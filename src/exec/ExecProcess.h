#pragma once
#include "base/JsonData.h"
#include "containers/OciSpec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Torka::Containers {

// The pure rules of an exec instance: how its create body is read, the process
// description the agent's EXEC runs, its exit code and its inspect answer. DockerExec
// gathers what lives in the engine and the VM and calls these.
namespace ExecProcess {

// A member read as a list of texts: a missing member, a non-array or an array holding
// anything but texts gives an empty list.
std::vector<std::string> strict_strings(const Json& object, const std::string& name);
// A JSON integer within the signed 32-bit range, or a real without a fraction within it.
std::optional<int32_t> int_of_node(const Json& node);

// Whether the process gets a terminal: the options' Tty when it is a boolean, else
// the start body's terminal flag when given, else no.
bool wants_terminal(const Json& options, std::optional<bool> start_tty);
// Whether output goes out raw (unframed): the start body's flag when given, else the
// options' Tty (false unless a boolean true).
bool is_raw(const Json& options, std::optional<bool> start_tty);
// Rows and columns of the terminal: ConsoleSize when it is an array of exactly two
// whole numbers (a number below 1 taking its default), else 24 by 80; 0 by 0 without
// a terminal.
std::pair<int, int> console_size(const Json& options, bool tty);

// The process environment: `base` (the container's environment for the exec), then
// each of the options' Env entries in order, replacing every entry of its key and
// going to the end. The key is the first non-empty "="-separated piece of an entry.
std::vector<std::string> merge_environment(std::vector<std::string> base, const std::vector<std::string>& env);

// The user text the process runs as: the options' User, else Config.User, else the
// image's User (the first non-empty one); empty means root.
std::string user_text(const Json& options, const Json& config, const Json& image_config);
// Whether the user text needs the container's passwd and group files to resolve:
// anything but an empty text or a decimal uid with an optional decimal gid ("1000",
// "1000:50"), and any group added by the container.
bool needs_user_files(const std::string& user, const std::vector<std::string>& group_add);

// The working directory: the options' WorkingDir, else Config.WorkingDir, else the
// image's, else "/".
std::string working_directory(const Json& options, const Json& config, const Json& image_config);

// The OCI process object of the agent's EXEC, members in the order crun writes them.
// What the container's own process runs with and the exec doesn't choose (its limits,
// "noNewPrivileges", its OOM score, its security labels) comes from `container_process`,
// the process object of the container's running start, as an exec joins the container
// under the same confinement as its main process; without them, a process gets the
// runtime's defaults (the usual open file limit, new privileges allowed). The runtime's
// exec ignores "oomScoreAdj": the agent starts the runtime with that score instead.
struct ProcessInput {
    bool tty = false;
    UserIds user;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cwd;
    std::vector<std::string> capabilities;
    Json container_process = Json::object();
};
Json process_object(const ProcessInput& input);

// The process object of a start's config.json text; raises std::runtime_error when the
// text isn't a JSON object with a "process" object.
Json started_process(std::string_view config_text);

// The exit code of a process: its status, except when none came or it was 255; then
// the runtime's complaint on standard error (`tail`) decides: "executable file" or
// "exec" with "not found" / "No such file" is 127, with "permission denied" 126, else 255.
int32_t exit_code(std::optional<int32_t> status, std::string_view tail);

// The inspect answer (GET /exec/<id>/json).
Json inspect(const std::string& id, bool running, std::optional<int32_t> exit_code, const std::string& container_id,
             const Json& options, int32_t pid);

// The shell line that prints the container's /etc/passwd and /etc/group (read inside
// its root, so links stay in it) in the marker lines the start script uses.
std::string user_files_command(const std::string& rootfs);

}  // namespace ExecProcess

}  // namespace Torka::Containers
