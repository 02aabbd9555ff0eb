#include "containers/SeccompProfile.h"

#include <algorithm>
#include <cstdint>

namespace Torka::Containers {

namespace {

constexpr int64_t AF_VSOCK_FAMILY = 40;
constexpr int64_t SYS_SOCKET_CALL = 1;  // socketcall's first argument for socket()
constexpr int64_t EAFNOSUPPORT_ERRNO = 97;
constexpr int64_t ENOSYS_ERRNO = 38;
constexpr int64_t EPERM_ERRNO = 1;

// One call the guard watches. With `refused_value`, only calls whose first
// argument equals it are refused; without, every call is.
struct GuardedCall {
    const char* name;
    std::optional<int64_t> refused_value;
    int64_t errno_ret;
};

const GuardedCall GUARDED_CALLS[] = {
    {"socket", AF_VSOCK_FAMILY, EAFNOSUPPORT_ERRNO},
    {"socketcall", SYS_SOCKET_CALL, EAFNOSUPPORT_ERRNO},
    {"io_uring_setup", std::nullopt, ENOSYS_ERRNO},
    {"io_uring_enter", std::nullopt, ENOSYS_ERRNO},
    {"io_uring_register", std::nullopt, ENOSYS_ERRNO},
};

const GuardedCall* guarded_call(const std::string& name) {
    for (const auto& call : GUARDED_CALLS) {
        if (name == call.name) return &call;
    }
    return nullptr;
}

bool is_text_list(const Json& node) {
    return node.is_array() && std::all_of(node.begin(), node.end(), [](const Json& e) { return e.is_string(); });
}

// A text list member; a list holding anything but texts counts as empty.
std::vector<std::string> text_list(const Json& object, const char* member) {
    if (!object.is_object()) return {};
    auto it = object.find(member);
    if (it == object.end() || !is_text_list(*it)) return {};
    return it->get<std::vector<std::string>>();
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool present(const Json& object, const char* member) {
    auto it = object.find(member);
    return it != object.end() && !it->is_null();
}

// Whether a rule's "includes"/"excludes" keep it for amd64 and these capabilities.
bool rule_applies(const Json& rule, const std::vector<std::string>& bounding) {
    if (auto it = rule.find("excludes"); it != rule.end() && it->is_object()) {
        if (contains(text_list(*it, "arches"), "amd64")) return false;
        for (const auto& cap : text_list(*it, "caps")) {
            if (contains(bounding, cap)) return false;
        }
        if (auto kernel = it->find("minKernel"); kernel != it->end() && kernel->is_string()) return false;
    }
    if (auto it = rule.find("includes"); it != rule.end() && it->is_object()) {
        auto arches = text_list(*it, "arches");
        if (!arches.empty() && !contains(arches, "amd64")) return false;
        for (const auto& cap : text_list(*it, "caps")) {
            if (!contains(bounding, cap)) return false;
        }
    }
    return true;
}

int64_t errno_of(const Json& object, const char* member) {
    auto it = object.find(member);
    return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : EPERM_ERRNO;
}

// How a rule's argument conditions meet the refused first-argument value.
enum class Reach {
    OTHER_VALUE,     // the first argument must equal another value: never meets it
    NOT_THE_VALUE,   // the first argument must differ from it: never meets it
    UNCONDITIONAL,   // no conditions: meets every value
    OTHER_ARGS,      // conditions only on other arguments: meets it with them
    UNKNOWN,         // another comparison of the first argument
};

Reach reach_of(const Json& rule, int64_t refused) {
    auto args = rule.find("args");
    if (args == rule.end() || !args->is_array() || args->empty()) return Reach::UNCONDITIONAL;
    bool first_argument_checked = false;
    for (const auto& arg : *args) {
        if (!arg.is_object() || JsonData::int_of(arg, "index", -1) != 0) continue;
        first_argument_checked = true;
        auto value = arg.find("value");
        if (value == arg.end() || !value->is_number_integer()) continue;
        std::string op = JsonData::string_of(arg, "op");
        if (op == "SCMP_CMP_EQ" && value->get<int64_t>() != refused) return Reach::OTHER_VALUE;
        if (op == "SCMP_CMP_NE" && value->get<int64_t>() == refused) return Reach::NOT_THE_VALUE;
    }
    return first_argument_checked ? Reach::UNKNOWN : Reach::OTHER_ARGS;
}

// Whether a rule compares the first argument with `value` in any way.
bool compares_first_argument_with(const Json& rule, int64_t value) {
    auto args = rule.find("args");
    if (args == rule.end() || !args->is_array()) return false;
    return std::any_of(args->begin(), args->end(), [&](const Json& arg) {
        return arg.is_object() && JsonData::int_of(arg, "index", -1) == 0 && arg.contains("value") &&
               arg["value"].is_number_integer() && arg["value"].get<int64_t>() == value;
    });
}

Json argument(int64_t value, const char* op) {
    return Json{{"index", 0}, {"value", value}, {"op", op}};
}

void add_rule_once(Json& rules, Json rule) {
    if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(std::move(rule));
}

}  // namespace

bool SeccompProfile::is_allowing(const std::string& action) {
    // Unknown actions count as allowing: the guard never trusts what it can't read.
    return action != "SCMP_ACT_ERRNO" && action != "SCMP_ACT_KILL" && action != "SCMP_ACT_KILL_THREAD" &&
           action != "SCMP_ACT_KILL_PROCESS" && action != "SCMP_ACT_TRAP";
}

const Json& SeccompProfile::default_profile() {
    static const Json profile = JsonData::parse_text(default_profile_text()).value_or(Json::object());
    return profile;
}

std::optional<Json> SeccompProfile::convert(const Json& profile, const std::vector<std::string>& bounding) {
    if (!profile.is_object()) return std::nullopt;
    const Json* rules = JsonData::array_of(profile, "syscalls");
    bool rules_empty = rules == nullptr || rules->empty();
    if (JsonData::string_of(profile, "defaultAction").empty() && rules_empty) return std::nullopt;

    const Json* architectures = JsonData::array_of(profile, "architectures");
    const Json* arch_map = JsonData::array_of(profile, "archMap");
    if (architectures && !architectures->empty() && arch_map && !arch_map->empty()) {
        throw SeccompProfileFailure(
            "both 'architectures' and 'archMap' are specified in the seccomp profile, use either 'architectures' or "
            "'archMap'");
    }

    Json result = Json::object();
    for (const char* member :
         {"defaultAction", "defaultErrnoRet", "architectures", "flags", "listenerPath", "listenerMetadata"}) {
        if (present(profile, member)) result[member] = profile[member];
    }
    if (arch_map) {
        for (const auto& entry : *arch_map) {
            if (JsonData::string_of(entry, "architecture") != "SCMP_ARCH_X86_64") continue;
            Json list = Json::array({"SCMP_ARCH_X86_64"});
            for (const auto& sub : text_list(entry, "subArchitectures")) list.push_back(sub);
            result["architectures"] = std::move(list);
            break;
        }
    }

    Json output = Json::array();
    bool all_objects = rules && std::all_of(rules->begin(), rules->end(), [](const Json& r) { return r.is_object(); });
    if (all_objects) {
        for (const auto& rule : *rules) {
            std::vector<std::string> names = text_list(rule, "names");
            std::string name = JsonData::string_of(rule, "name");
            if (!name.empty()) {
                if (!names.empty()) {
                    throw SeccompProfileFailure(
                        "both 'name' and 'names' are specified in the seccomp profile, use either 'name' or 'names'");
                }
                names = {name};
            }
            if (names.empty() || !rule_applies(rule, bounding)) continue;
            Json out = Json::object();
            out["names"] = names;
            out["action"] = present(rule, "action") ? rule["action"] : Json("SCMP_ACT_ERRNO");
            if (present(rule, "errnoRet")) out["errnoRet"] = rule["errnoRet"];
            if (present(rule, "args")) out["args"] = rule["args"];
            output.push_back(std::move(out));
        }
    }
    if (!output.empty()) result["syscalls"] = std::move(output);
    return result;
}

// The filter library builds one decision tree per call and refuses two rules
// that put different actions on one comparison ("first argument != 40: allow"
// beside "first argument == 40: refuse" fails to load). So each guarded call
// takes one of two shapes, by the profile's default action:
//   - the default refuses: no allowing rule may meet the refused value (each
//     is narrowed with "!= value" or loses the call), and the value falls to
//     the default; refusing rules that compare with the value are redundant
//     and leave, so they can't clash with the narrowed rules;
//   - the default allows: the call leaves every allowing rule but those that
//     only match other values, and one rule "== value: EAFNOSUPPORT" is added
//     unless a refusing rule already names exactly that or the whole call.
// Calls refused whole leave every rule, and one rule refuses them.
void SeccompProfile::guard(Json& seccomp) {
    if (!seccomp.is_object()) seccomp = Json::object();
    std::string default_action = JsonData::string_of(seccomp, "defaultAction", "SCMP_ACT_ALLOW");
    int64_t default_errno = errno_of(seccomp, "defaultErrnoRet");
    bool default_allows = is_allowing(default_action);

    Json rules = Json::array();
    Json narrowed = Json::array();
    if (auto it = seccomp.find("syscalls"); it != seccomp.end() && it->is_array()) {
        for (auto rule : *it) {
            if (!rule.is_object()) continue;
            auto names = rule.find("names");
            if (names == rule.end() || !names->is_array()) {
                rules.push_back(std::move(rule));
                continue;
            }
            bool allowing = is_allowing(JsonData::string_of(rule, "action"));
            Json kept = Json::array();
            for (const auto& name : *names) {
                const GuardedCall* call = name.is_string() ? guarded_call(name.get<std::string>()) : nullptr;
                if (call == nullptr) {
                    kept.push_back(name);
                    continue;
                }
                if (!call->refused_value) continue;  // refused whole, by the rule added below
                int64_t value = *call->refused_value;
                if (!allowing) {
                    if (default_allows || !compares_first_argument_with(rule, value)) kept.push_back(name);
                    continue;
                }
                Reach reach = reach_of(rule, value);
                if (reach == Reach::OTHER_VALUE || (reach == Reach::NOT_THE_VALUE && !default_allows)) {
                    kept.push_back(name);
                } else if (!default_allows && (reach == Reach::UNCONDITIONAL || reach == Reach::OTHER_ARGS)) {
                    Json narrow = Json{{"names", Json::array({call->name})}, {"action", rule["action"]}};
                    narrow["args"] = reach == Reach::OTHER_ARGS ? rule["args"] : Json::array();
                    narrow["args"].push_back(argument(value, "SCMP_CMP_NE"));
                    add_rule_once(narrowed, std::move(narrow));
                }
                // Otherwise the call leaves the rule: a second comparison of
                // the first argument can't be expressed safely.
            }
            if (kept.empty()) continue;
            rule["names"] = std::move(kept);
            rules.push_back(std::move(rule));
        }
    }
    for (auto& rule : narrowed) add_rule_once(rules, std::move(rule));

    for (const auto& call : GUARDED_CALLS) {
        if (default_action == "SCMP_ACT_ERRNO" && default_errno == call.errno_ret) continue;
        if (call.refused_value && !default_allows) continue;  // the default refuses the value
        Json args = Json::array();
        if (call.refused_value) args.push_back(argument(*call.refused_value, "SCMP_CMP_EQ"));
        bool refused = std::any_of(rules.begin(), rules.end(), [&](const Json& rule) {
            if (is_allowing(JsonData::string_of(rule, "action"))) return false;
            if (!contains(text_list(rule, "names"), call.name)) return false;
            auto rule_args = rule.find("args");
            bool unconditional = rule_args == rule.end() || !rule_args->is_array() || rule_args->empty();
            return unconditional || *rule_args == args;
        });
        if (refused) continue;
        Json rule = Json{{"names", Json::array({call.name})}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", call.errno_ret}};
        if (!args.empty()) rule["args"] = std::move(args);
        rules.push_back(std::move(rule));
    }
    seccomp["syscalls"] = std::move(rules);
}

Json SeccompProfile::guard_only() {
    Json seccomp = Json{{"defaultAction", "SCMP_ACT_ALLOW"},
                        {"architectures", Json::array({"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"})}};
    guard(seccomp);
    return seccomp;
}

Json SeccompProfile::spec(const Json& security_options, bool privileged, const std::vector<std::string>& bounding) {
    if (privileged) return guard_only();
    std::optional<std::string> chosen;
    if (security_options.is_array()) {
        for (const auto& entry : security_options) {
            if (!entry.is_string()) continue;
            const std::string& text = entry.get_ref<const std::string&>();
            size_t split = text.find_first_of(":=");
            if (split == std::string::npos || text.compare(0, split, "seccomp") != 0) continue;
            chosen = text.substr(split + 1);
        }
    }
    if (chosen && *chosen == "unconfined") return guard_only();

    std::optional<Json> seccomp;
    if (chosen && !chosen->empty() && *chosen != "builtin") {
        auto profile = JsonData::parse_text(*chosen);
        if (!profile || !profile->is_object()) {
            throw SeccompProfileFailure("Decoding seccomp profile failed: it isn't a JSON object");
        }
        seccomp = convert(*profile, bounding);
    } else {
        seccomp = convert(default_profile(), bounding);
    }
    if (!seccomp) return guard_only();
    guard(*seccomp);
    return *seccomp;
}

}  // namespace Torka::Containers
