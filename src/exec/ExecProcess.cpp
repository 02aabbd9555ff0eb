/*
 * Reduces an exec's create body and its container's settings to plain values, then to what the
 * agent's EXEC runs and what a client reads back, without touching the engine or the VM. JSON
 * members are read leniently: a wrong type gives an empty or missing value rather than an error.
 * Terminal, size, environment, user and directory rules fill a ProcessInput, which becomes the OCI
 * process object; confinement settings are borrowed from the container's started process. The
 * remaining functions turn the runtime's result into an exit code and an inspect answer, and build
 * the shell line whose output resolves named users.
 */
#include "exec/ExecProcess.h"

#include "containers/ContainerStart.h"
#include "vm/ContainerAgent.h"

#include <cmath>
#include <stdexcept>

namespace Torka::Containers::ExecProcess {

namespace {

// Only ASCII digits count, and empty text is not decimal, so "1000:" fails on its gid half.
bool is_decimal(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Sources are tried in the given order and the first non-empty value wins; a missing member falls
// through to the next source, and if every source is empty the result is empty text.
std::string first_text(std::initializer_list<std::pair<const Json*, const char*>> sources) {
    for (auto [object, name] : sources) {
        std::string value = JsonData::string_of(*object, name);
        if (!value.empty()) return value;
    }
    return "";
}

}  // namespace

std::vector<std::string> strict_strings(const Json& object, const std::string& name) {
    auto* array = JsonData::array_of(object, name);
    if (!array) return {};
    std::vector<std::string> result;
    for (auto& element : *array) {
        // One non-text element discards the whole list instead of being skipped, so ["ls", 1]
        // reads as empty, and create_exec then refuses it as having no command.
        if (!element.is_string()) return {};
        result.push_back(element.get<std::string>());
    }
    return result;
}

std::optional<int32_t> int_of_node(const Json& node) {
    if (node.is_number_integer()) {
        // An unsigned value has only an upper bound to check: 2147483647 passes, 2147483648 gives
        // none.
        if (node.is_number_unsigned()) {
            auto value = node.get<uint64_t>();
            if (value > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
            return static_cast<int32_t>(value);
        }
        auto value = node.get<int64_t>();
        if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
        return static_cast<int32_t>(value);
    }
    if (node.is_number_float()) {
        double value = node.get<double>();
        // A real must be finite and whole: 80.0 gives 80, while 80.5, NaN and 3e9 give none.
        if (!std::isfinite(value) || value != std::floor(value) || value < INT32_MIN || value > INT32_MAX)
            return std::nullopt;
        return static_cast<int32_t>(value);
    }
    return std::nullopt;
}

bool wants_terminal(const Json& options, std::optional<bool> start_tty) {
    auto it = options.is_object() ? options.find("Tty") : options.end();
    // The options win over the start body here, the opposite of is_raw: with options Tty true and
    // start Tty false, the process gets a terminal but its output stays framed.
    if (options.is_object() && it != options.end() && it->is_boolean()) return it->get<bool>();
    return start_tty.value_or(false);
}

bool is_raw(const Json& options, std::optional<bool> start_tty) {
    if (start_tty) return *start_tty;
    auto it = options.is_object() ? options.find("Tty") : options.end();
    return options.is_object() && it != options.end() && it->is_boolean() && it->get<bool>();
}

std::pair<int, int> console_size(const Json& options, bool tty) {
    if (!tty) return {0, 0};
    auto* size = JsonData::array_of(options, "ConsoleSize");
    if (size && size->size() == 2) {
        auto rows = int_of_node((*size)[0]);
        auto columns = int_of_node((*size)[1]);
        // Example: [0, 120] gives 24 by 120; [30] or ["30", "90"] gives 24 by 80, as does a
        // missing member.
        if (rows && columns) return {*rows < 1 ? 24 : *rows, *columns < 1 ? 80 : *columns};
    }
    return {24, 80};
}

std::vector<std::string> merge_environment(std::vector<std::string> base, const std::vector<std::string>& env) {
    for (auto& entry : env) {
        std::string key = entry;
        size_t start = 0;
        // Leading "=" pieces are skipped: "=FOO=1" has key FOO and "A=1" has key A; an entry with
        // no named piece, such as "=", keeps the whole entry as its key.
        while (start < entry.size()) {
            size_t end = entry.find('=', start);
            if (end == std::string::npos) end = entry.size();
            if (end > start) {
                key = entry.substr(start, end - start);
                break;
            }
            start = end + 1;
        }
        std::string prefix = key + "=";
        // Earlier entries with the same key are removed from both base and earlier Env entries,
        // and the new one goes last: base [A=1, B=2] with Env [A=3] gives [B=2, A=3], while "AB=1"
        // survives because the prefix includes "=".
        std::erase_if(base, [&](const std::string& existing) { return existing.starts_with(prefix); });
        base.push_back(entry);
    }
    return base;
}

std::string user_text(const Json& options, const Json& config, const Json& image_config) {
    return first_text({{&options, "User"}, {&config, "User"}, {&image_config, "User"}});
}

bool needs_user_files(const std::string& user, const std::vector<std::string>& group_add) {
    // Any added group needs the group file, whatever the user text is.
    if (!group_add.empty()) return true;
    if (user.empty()) return false;
    // A numeric uid still has its passwd entry looked up (for its gid and groups),
    // so only the fully numeric "uid:gid" form stands without the files.
    size_t colon = user.find(':');
    if (colon == std::string::npos) return true;
    // Example: "1000:50" stands alone; "1000", "app", "1000:staff" and ":50" need the files, the
    // last because its empty uid is not decimal.
    return !(is_decimal(std::string_view(user).substr(0, colon)) && is_decimal(std::string_view(user).substr(colon + 1)));
}

std::string working_directory(const Json& options, const Json& config, const Json& image_config) {
    std::string cwd = first_text({{&options, "WorkingDir"}, {&config, "WorkingDir"}, {&image_config, "WorkingDir"}});
    return cwd.empty() ? "/" : cwd;
}

Json process_object(const ProcessInput& input) {
    Json user = {{"uid", input.user.uid}, {"gid", input.user.gid}};
    // The additionalGids member is written only when there are groups.
    if (!input.user.groups.empty()) user["additionalGids"] = input.user.groups;
    Json process = Json::object();
    process["terminal"] = input.tty;
    process["user"] = std::move(user);
    process["args"] = input.args;
    process["env"] = input.env;
    process["cwd"] = input.cwd;
    // The same capability list fills all three sets.
    process["capabilities"] = {
        {"bounding", input.capabilities}, {"effective", input.capabilities}, {"permitted", input.capabilities}};
    const Json& own = input.container_process;
    auto member = [&](const char* name) -> const Json* {
        // When the started process is not an object, every borrowed setting below falls back.
        if (!own.is_object()) return nullptr;
        auto found = own.find(name);
        return found == own.end() ? nullptr : &*found;
    };
    auto* limits = member("rlimits");
    // Rlimits are copied whole when they form an array; otherwise only RLIMIT_NOFILE is set, at
    // 1048576 soft and hard.
    process["rlimits"] = limits && limits->is_array()
                             ? *limits
                             : Json::array({Json{{"type", "RLIMIT_NOFILE"}, {"hard", 1048576}, {"soft", 1048576}}});
    auto* no_new = member("noNewPrivileges");
    // noNewPrivileges is always written, false unless the container's value is a boolean true;
    // oomScoreAdj and the labels are written only when present with the right type.
    process["noNewPrivileges"] = no_new && no_new->is_boolean() && no_new->get<bool>();
    if (auto* score = member("oomScoreAdj"); score && score->is_number_integer()) process["oomScoreAdj"] = *score;
    for (const char* label : {"apparmorProfile", "selinuxLabel"})
        if (auto* value = member(label); value && value->is_string()) process[label] = *value;
    return process;
}

Json started_process(std::string_view config_text) {
    auto config = JsonData::parse(config_text);
    auto* process = config ? JsonData::object_of(*config, "process") : nullptr;
    // Unparseable text and text without a process object raise the same error.
    if (!process) throw std::runtime_error("its start's config.json holds no process");
    return *process;
}

int32_t exit_code(std::optional<int32_t> status, std::string_view tail) {
    // Any other status, 0 included, is returned unchanged.
    if (status && *status != 255) return *status;
    // The runtime couldn't enter the working folder: the process never ran, which a
    // client reads as a command that couldn't be invoked.
    if (tail.find("chdir `") != std::string_view::npos || tail.find("chdir to `") != std::string_view::npos) return 126;
    // Without "exec" in the tail, the code stays 255. The checks after this run in order, so a
    // tail with both "not found" and "permission denied" gives 127.
    if (tail.find("executable file") == std::string_view::npos && tail.find("exec") == std::string_view::npos)
        return 255;
    if (tail.find("not found") != std::string_view::npos || tail.find("No such file") != std::string_view::npos)
        return 127;
    if (tail.find("Permission denied") != std::string_view::npos ||
        tail.find("permission denied") != std::string_view::npos)
        return 126;
    return 255;
}

Json inspect(const std::string& id, bool running, std::optional<int32_t> exit_code, const std::string& container_id,
             const Json& options, int32_t pid) {
    auto cmd = strict_strings(options, "Cmd");
    Json arguments = Json::array();
    // Cmd ["sh", "-c", "ls"] gives entrypoint sh and arguments ["-c", "ls"]; a Cmd with a non-text
    // element shows an empty entrypoint and no arguments.
    for (size_t i = 1; i < cmd.size(); i++) arguments.push_back(cmd[i]);
    Json answer = Json::object();
    answer["ID"] = id;
    answer["Running"] = running;
    answer["ExitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
    answer["ContainerID"] = container_id;
    // Stdin shows as open only when asked for; stdout and stderr show as open unless turned off.
    answer["OpenStdin"] = JsonData::bool_of(options, "AttachStdin", false);
    answer["OpenStdout"] = JsonData::bool_of(options, "AttachStdout", true);
    answer["OpenStderr"] = JsonData::bool_of(options, "AttachStderr", true);
    answer["CanRemove"] = false;
    answer["DetachKeys"] = "";
    answer["Pid"] = pid;
    answer["ProcessConfig"] = {{"tty", JsonData::bool_of(options, "Tty", false)},
                               {"entrypoint", cmd.empty() ? "" : cmd[0]},
                               {"arguments", arguments},
                               {"privileged", JsonData::bool_of(options, "Privileged", false)},
                               {"user", JsonData::string_of(options, "User")}};
    return answer;
}

std::string user_files_command(const std::string& rootfs) {
    std::string root = ContainerAgent::quote(rootfs);
    // Each file is read through vroot inside the quoted root, cut to USER_FILE_LIMIT bytes and
    // printed as one base64 line after its marker. A missing file prints its marker with nothing
    // after it.
    auto print = [&](const char* marker, const char* path) {
        return std::string("echo \"") + marker + "$(vroot " + root + " cat " + path + " 2>/dev/null | head -c " +
               std::to_string(ContainerStart::USER_FILE_LIMIT) + " | base64 -w0)\"";
    };
    return print(ContainerStart::PASSWD_MARKER, "/etc/passwd") + "; " +
           print(ContainerStart::GROUP_MARKER, "/etc/group");
}

}  // namespace Torka::Containers::ExecProcess
