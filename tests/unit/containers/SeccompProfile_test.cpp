/*
 * Checks the seccomp objects that SeccompProfile builds for the OCI spec. The first part evaluates
 * them in plain C++: evaluate() gathers the rules naming a call whose conditions hold, falls back
 * to the default action, and flags disagreeing matches. These tests require vsock sockets and
 * io_uring to be refused on every listed architecture under every option, while other socket
 * families keep their outcome; they also check how convert filters rules. The second part dlopens
 * libseccomp, builds each spec into a real filter, and applies it in a forked child that tries the
 * guarded calls.
 */
#include "containers/OciSpec.h"
#include "containers/SeccompProfile.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace Torka::Containers;

namespace {

// Shorthand for the JSON literals in the tables.
Json J(const char* text) { return Json::parse(text); }

// What the kernel does with one call under an OCI seccomp object, worked out
// the way the filter decides it: the rules naming the call whose argument
// conditions all hold, else the default action. Two matching rules with
// different actions would leave the answer to the filter library's merge
// order, so that counts as a failure of the profile.
struct Outcome {
    // Whether SeccompProfile::is_allowing accepts the action name.
    bool allowed = false;
    int64_t errno_ret = 0;    // for SCMP_ACT_ERRNO
    // The action name; a rule or profile without one reads as SCMP_ACT_ALLOW.
    std::string action;
    // Set when matched rules differ in action or errno.
    bool ambiguous = false;
};

// Tests one OCI argument condition. An index beyond the supplied arguments reads as 0, so callers
// may pass fewer arguments than a rule inspects. MASKED_EQ ANDs with value and compares to
// valueTwo: actual 0x21 with value 0x20 and valueTwo 0x20 holds.
bool argument_holds(const Json& arg, const std::vector<uint64_t>& values) {
    size_t index = arg.value("index", 0u);
    uint64_t value = arg.value("value", uint64_t(0));
    uint64_t value_two = arg.value("valueTwo", uint64_t(0));
    uint64_t actual = index < values.size() ? values[index] : 0;
    std::string op = arg.value("op", "");
    if (op == "SCMP_CMP_EQ") return actual == value;
    if (op == "SCMP_CMP_NE") return actual != value;
    if (op == "SCMP_CMP_LT") return actual < value;
    if (op == "SCMP_CMP_LE") return actual <= value;
    if (op == "SCMP_CMP_GT") return actual > value;
    if (op == "SCMP_CMP_GE") return actual >= value;
    if (op == "SCMP_CMP_MASKED_EQ") return (actual & value) == value_two;
    // An unrecognised op fails the test and is treated as not holding.
    ADD_FAILURE() << "unknown op " << op;
    return false;
}

// Reads an action and its errno either from a rule (action, errnoRet) or from the profile
// (defaultAction, defaultErrnoRet). A missing errno is taken as 1.
Outcome outcome_of(const Json& action_holder, const char* action_member, const char* errno_member) {
    Outcome outcome;
    outcome.action = action_holder.value(action_member, "SCMP_ACT_ALLOW");
    outcome.allowed = SeccompProfile::is_allowing(outcome.action);
    outcome.errno_ret = action_holder.value(errno_member, int64_t(1));
    return outcome;
}

// A rule matches only if its "names" list contains the call; a rule without args matches any
// arguments. Without a match the profile's default decides. Otherwise the first match is returned,
// marked ambiguous if any other match differs from it.
Outcome evaluate(const Json& seccomp, const std::string& name, const std::vector<uint64_t>& args = {}) {
    std::vector<Outcome> matched;
    for (const auto& rule : seccomp.value("syscalls", Json::array())) {
        auto names = rule.value("names", std::vector<std::string>{});
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        bool holds = true;
        // All of a rule's conditions must hold; once one fails, holds stays false.
        for (const auto& arg : rule.value("args", Json::array())) holds = holds && argument_holds(arg, args);
        if (holds) matched.push_back(outcome_of(rule, "action", "errnoRet"));
    }
    if (matched.empty()) return outcome_of(seccomp, "defaultAction", "defaultErrnoRet");
    Outcome first = matched.front();
    for (const auto& other : matched) {
        if (other.action != first.action || other.errno_ret != first.errno_ret) first.ambiguous = true;
    }
    return first;
}

// The architectures whose C libraries create sockets through socketcall.
bool multiplexes_sockets(const std::string& arch) {
    // For architectures missing from this list, only the socket call is checked.
    for (const char* name : {"SCMP_ARCH_X86", "SCMP_ARCH_S390", "SCMP_ARCH_S390X", "SCMP_ARCH_PPC", "SCMP_ARCH_PPC64",
                             "SCMP_ARCH_PPC64LE", "SCMP_ARCH_MIPS", "SCMP_ARCH_MIPSEL"}) {
        if (arch == name) return true;
    }
    return false;
}

// Raw socket family and type values passed as call arguments, so rules compare them as plain
// numbers.
constexpr uint64_t FAMILY_INET = 2;
constexpr uint64_t FAMILY_UNIX = 1;
constexpr uint64_t FAMILY_VSOCK = 40;
constexpr uint64_t STREAM = 1;
constexpr uint64_t CALL_SOCKET = 1;   // socketcall's number for socket()
// socketcall's number for connect(), which must stay allowed.
constexpr uint64_t CALL_CONNECT = 3;

// Every way a process on any named architecture could open a vsock socket is refused.
void expect_vsock_refused(const Json& seccomp, const std::string& label) {
    SCOPED_TRACE(label + ": " + seccomp.dump());
    ASSERT_TRUE(seccomp.is_object());
    // A profile without an architectures list is checked for x86_64 alone.
    std::vector<std::string> arches = seccomp.value("architectures", std::vector<std::string>{"SCMP_ARCH_X86_64"});
    ASSERT_FALSE(arches.empty());
    for (const auto& arch : arches) {
        SCOPED_TRACE(arch);
        // Several socket types are tried, so a rule keyed on the type argument can't let a vsock
        // socket through.
        for (uint64_t type : {uint64_t(1), uint64_t(2), uint64_t(5)}) {
            Outcome vsock = evaluate(seccomp, "socket", {FAMILY_VSOCK, type, 0});
            EXPECT_FALSE(vsock.allowed);
            EXPECT_FALSE(vsock.ambiguous);
            if (vsock.action == "SCMP_ACT_ERRNO") {
                // An errno refusal must return 1 or 97, the values the later tests label EPERM and
                // EAFNOSUPPORT.
                EXPECT_TRUE(vsock.errno_ret == 1 || vsock.errno_ret == 97);
            }
        }
        if (multiplexes_sockets(arch)) {
            // Only socketcall's socket() call (first argument 1) must be refused;
            // GuardKeepsEveryOtherSocketFamily checks that connect still passes.
            Outcome call = evaluate(seccomp, "socketcall", {CALL_SOCKET, 0});
            EXPECT_FALSE(call.allowed);
            EXPECT_FALSE(call.ambiguous);
        }
        for (const char* ring : {"io_uring_setup", "io_uring_enter", "io_uring_register"}) {
            Outcome outcome = evaluate(seccomp, ring, {8, 0});
            EXPECT_FALSE(outcome.allowed) << ring;
            EXPECT_FALSE(outcome.ambiguous) << ring;
        }
    }
}

// The capability set get_capabilities gives for an empty configuration, used as the bounding set
// in unprivileged rows.
const std::vector<std::string> DEFAULT_SET = get_capabilities(Json::object());
// Used as the bounding set in privileged rows.
const std::vector<std::string> EVERY_CAPABILITY(ALL_CAPABILITIES.begin(), ALL_CAPABILITIES.end());

}  // namespace

// Each row goes through SeccompProfile::spec with its options, privilege and bounding set, and the
// result must still refuse vsock and io_uring. The rows cover the built-in profile, unconfined in
// both option forms, and the last entry winning. They also cover profiles that allow socket
// outright or conditionally, log it, hand it to a listener, already refuse it, or name
// architectures through archMap.
TEST(SeccompProfile, EveryChoiceRefusesVsockOnEveryArchitecture) {
    std::vector<std::string> with_admin = DEFAULT_SET;
    with_admin.push_back("CAP_SYS_ADMIN");
    struct Row {
        const char* label;
        Json options;
        bool privileged;
        std::vector<std::string> bounding;
    };
    std::vector<Row> rows = {
        {"default", Json::array(), false, DEFAULT_SET},
        {"default with CAP_SYS_ADMIN", Json::array(), false, with_admin},
        {"builtin", J(R"(["seccomp=builtin"])"), false, DEFAULT_SET},
        {"empty value", J(R"(["seccomp="])"), false, DEFAULT_SET},
        {"privileged", Json::array(), true, EVERY_CAPABILITY},
        {"privileged with a profile", J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\"}"])"), true,
         EVERY_CAPABILITY},
        {"unconfined", J(R"(["seccomp=unconfined"])"), false, DEFAULT_SET},
        {"unconfined, old colon form", J(R"(["seccomp:unconfined"])"), false, DEFAULT_SET},
        {"last entry wins", J(R"(["seccomp=builtin", "seccomp=unconfined"])"), false, DEFAULT_SET},
        {"empty profile", J(R"(["seccomp={}"])"), false, DEFAULT_SET},
        {"allow all", J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\"}"])"), false, DEFAULT_SET},
        {"allow all, socket logged",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\",\"syscalls\":[{\"names\":[\"socket\",\"io_uring_setup\"],\"action\":\"SCMP_ACT_LOG\"}]}"])"),
         false, DEFAULT_SET},
        {"allowlist naming socket, socketcall and io_uring on several architectures",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"architectures\":[\"SCMP_ARCH_X86_64\",\"SCMP_ARCH_X86\",\"SCMP_ARCH_AARCH64\",\"SCMP_ARCH_PPC64LE\"],\"syscalls\":[{\"names\":[\"read\",\"socket\",\"socketcall\",\"io_uring_setup\",\"io_uring_enter\"],\"action\":\"SCMP_ACT_ALLOW\"}]}"])"),
         false, DEFAULT_SET},
        {"socket allowed for stream sockets only",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":1,\"value\":1,\"op\":\"SCMP_CMP_EQ\"}]}]}"])"),
         false, DEFAULT_SET},
        {"socket allowed above a family number",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_KILL\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":0,\"value\":30,\"op\":\"SCMP_CMP_GT\"}]}]}"])"),
         false, DEFAULT_SET},
        {"socket handed to a listener",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\",\"listenerPath\":\"/run/l.sock\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_NOTIFY\"}]}"])"),
         false, DEFAULT_SET},
        {"default errno already EAFNOSUPPORT",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"defaultErrnoRet\":97,\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\"}]}"])"),
         false, DEFAULT_SET},
        {"vsock already refused with EPERM",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ERRNO\",\"errnoRet\":1,\"args\":[{\"index\":0,\"value\":40,\"op\":\"SCMP_CMP_EQ\"}]}]}"])"),
         false, DEFAULT_SET},
        {"archMap",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\",\"archMap\":[{\"architecture\":\"SCMP_ARCH_X86_64\",\"subArchitectures\":[\"SCMP_ARCH_X86\",\"SCMP_ARCH_X32\"]}]}"])"),
         false, DEFAULT_SET},
    };
    for (const auto& row : rows) {
        Json seccomp = SeccompProfile::spec(row.options, row.privileged, row.bounding);
        expect_vsock_refused(seccomp, row.label);
    }
}

// The guard must not change other families: inet and unix sockets keep whatever the user's profile
// gives them. For example, a stream-only rule still refuses inet datagrams through the profile's
// default action.
TEST(SeccompProfile, GuardKeepsEveryOtherSocketFamily) {
    struct Row {
        const char* label;
        Json options;
        uint64_t family;
        uint64_t type;
        bool allowed;
    };
    std::vector<Row> rows = {
        {"default, inet", Json::array(), FAMILY_INET, STREAM, true},
        {"default, unix", Json::array(), FAMILY_UNIX, STREAM, true},
        {"unconfined, inet", J(R"(["seccomp=unconfined"])"), FAMILY_INET, STREAM, true},
        {"stream sockets only: inet stream",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":1,\"value\":1,\"op\":\"SCMP_CMP_EQ\"}]}]}"])"),
         FAMILY_INET, STREAM, true},
        {"stream sockets only: inet datagram",
         J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":1,\"value\":1,\"op\":\"SCMP_CMP_EQ\"}]}]}"])"),
         FAMILY_INET, 2, false},
        {"inet only", J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":0,\"value\":2,\"op\":\"SCMP_CMP_EQ\"}]}]}"])"),
         FAMILY_INET, STREAM, true},
        {"inet only, unix refused", J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":0,\"value\":2,\"op\":\"SCMP_CMP_EQ\"}]}]}"])"),
         FAMILY_UNIX, STREAM, false},
    };
    for (const auto& row : rows) {
        Json seccomp = SeccompProfile::spec(row.options, false, DEFAULT_SET);
        Outcome outcome = evaluate(seccomp, "socket", {row.family, row.type, 0});
        EXPECT_EQ(outcome.allowed, row.allowed) << row.label << ": " << seccomp.dump();
        EXPECT_FALSE(outcome.ambiguous) << row.label;
    }
    // socketcall's other calls (connect, send, ...) still pass.
    Json seccomp = SeccompProfile::spec(Json::array(), false, DEFAULT_SET);
    // Argument 0 here is connect's socketcall number, which the guard's socket() condition does
    // not match.
    EXPECT_TRUE(evaluate(seccomp, "socketcall", {CALL_CONNECT, 0}).allowed);
}

// The default profile refuses vsock through its default errno and io_uring with 38. Unconfined
// allows ordinary calls such as mount and keyctl but answers vsock with 97.
TEST(SeccompProfile, RefusalsCarryTheirErrors) {
    Json seccomp = SeccompProfile::spec(Json::array(), false, DEFAULT_SET);
    EXPECT_EQ(evaluate(seccomp, "socket", {FAMILY_VSOCK, STREAM}).errno_ret, 1);      // the default's EPERM
    EXPECT_EQ(evaluate(seccomp, "io_uring_setup", {8, 0}).errno_ret, 38);            // ENOSYS: fall back
    Json unconfined = SeccompProfile::spec(J(R"(["seccomp=unconfined"])"), false, DEFAULT_SET);
    EXPECT_EQ(unconfined["defaultAction"], "SCMP_ACT_ALLOW");
    EXPECT_EQ(evaluate(unconfined, "socket", {FAMILY_VSOCK, STREAM}).errno_ret, 97);
    EXPECT_TRUE(evaluate(unconfined, "mount").allowed);
    EXPECT_TRUE(evaluate(unconfined, "keyctl").allowed);
}

// A privileged spec equals guard_only(), and so does an unconfined unprivileged one; the guard
// adds no other rules.
TEST(SeccompProfile, PrivilegedAndUnconfinedGetOnlyTheGuard) {
    Json privileged = SeccompProfile::spec(Json::array(), true, EVERY_CAPABILITY);
    EXPECT_EQ(privileged, SeccompProfile::guard_only());
    EXPECT_EQ(SeccompProfile::spec(J(R"(["seccomp=unconfined"])"), false, DEFAULT_SET), privileged);
    // Only the guarded calls are named.
    for (const auto& rule : privileged["syscalls"]) {
        for (const auto& name : rule["names"]) {
            std::string text = name.get<std::string>();
            EXPECT_TRUE(text == "socket" || text == "socketcall" || text.rfind("io_uring_", 0) == 0) << text;
        }
    }
}

// Applying guard to a spec that already carries it must leave the spec unchanged.
TEST(SeccompProfile, GuardIsIdempotent) {
    for (const char* options : {"[]", R"(["seccomp=unconfined"])",
                                R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":1,\"value\":1,\"op\":\"SCMP_CMP_EQ\"}]}]}"])"}) {
        Json once = SeccompProfile::spec(J(options), false, DEFAULT_SET);
        Json twice = once;
        SeccompProfile::guard(twice);
        EXPECT_EQ(twice, once) << options;
    }
}

// The default profile's defaultAction and x86 architectures are fixed, while its rules depend on
// the bounding set. with_admin and without_chroot show capability-gated rules appearing and
// disappearing.
TEST(SeccompProfile, DefaultProfileBehaviour) {
    std::vector<std::string> with_admin = DEFAULT_SET;
    with_admin.push_back("CAP_SYS_ADMIN");
    std::vector<std::string> without_chroot;
    for (const auto& cap : DEFAULT_SET) {
        if (cap != "CAP_SYS_CHROOT") without_chroot.push_back(cap);
    }
    Json plain = SeccompProfile::spec(Json::array(), false, DEFAULT_SET);
    Json admin = SeccompProfile::spec(Json::array(), false, with_admin);
    Json no_chroot = SeccompProfile::spec(Json::array(), false, without_chroot);
    EXPECT_EQ(plain["defaultAction"], "SCMP_ACT_ERRNO");
    EXPECT_EQ(plain["architectures"], J(R"(["SCMP_ARCH_X86_64","SCMP_ARCH_X86","SCMP_ARCH_X32"])"));

    // Raw flag values passed as the first argument of clone and personality.
    const uint64_t NEW_MOUNT_NS = 0x20000, NEW_NET_NS = 0x40000000, THREAD_FLAGS = 0x3d0f00;
    struct Row {
        const char* label;
        const Json& seccomp;
        const char* call;
        std::vector<uint64_t> args;
        bool allowed;
    };
    // The rows expect namespace-creating clone, clone3 and mount to be allowed only with
    // CAP_SYS_ADMIN, while keyctl, kexec_load and io_uring stay refused even with it.
    std::vector<Row> rows = {
        {"read", plain, "read", {}, true},
        {"openat", plain, "openat", {}, true},
        {"arch_prctl on amd64", plain, "arch_prctl", {}, true},
        {"ptrace", plain, "ptrace", {}, true},
        {"chroot with CAP_SYS_CHROOT", plain, "chroot", {}, true},
        {"chroot without it", no_chroot, "chroot", {}, false},
        {"mount", plain, "mount", {}, false},
        {"mount with CAP_SYS_ADMIN", admin, "mount", {}, true},
        {"unshare", plain, "unshare", {}, false},
        {"keyctl", plain, "keyctl", {}, false},
        {"keyctl with CAP_SYS_ADMIN", admin, "keyctl", {}, false},
        {"kexec_load", plain, "kexec_load", {}, false},
        {"clone of a thread", plain, "clone", {THREAD_FLAGS}, true},
        {"clone into a new mount namespace", plain, "clone", {NEW_MOUNT_NS | 17}, false},
        {"clone into a new network namespace", plain, "clone", {NEW_NET_NS}, false},
        {"clone into a new namespace with CAP_SYS_ADMIN", admin, "clone", {NEW_NET_NS}, true},
        {"clone3", plain, "clone3", {}, false},
        {"clone3 with CAP_SYS_ADMIN", admin, "clone3", {}, true},
        {"personality query", plain, "personality", {0xffffffff}, true},
        {"personality linux", plain, "personality", {0}, true},
        {"personality other", plain, "personality", {0x0400000}, false},
        {"io_uring with CAP_SYS_ADMIN", admin, "io_uring_setup", {}, false},
    };
    for (const auto& row : rows) {
        Outcome outcome = evaluate(row.seccomp, row.call, row.args);
        EXPECT_EQ(outcome.allowed, row.allowed) << row.label;
        EXPECT_FALSE(outcome.ambiguous) << row.label;
    }
    // clone3 answers ENOSYS so the C library falls back to clone.
    EXPECT_EQ(evaluate(plain, "clone3").errno_ret, 38);
    // mount is refused through the default errno of 1, not the 38 given to clone3.
    EXPECT_EQ(evaluate(plain, "mount").errno_ret, 1);
}

// convert turns a Docker-style profile into the OCI object. "name" becomes "names", extra members
// such as "comment" are dropped, and a rule without an action gets SCMP_ACT_ERRNO. A rule stays
// only when its includes and excludes fit the architecture, capabilities and kernel. With
// CAP_CHOWN the expected output drops arm_only and not_amd for the architecture, admin for the
// missing capability, and old_kernels, assuming an amd64 kernel of at least 4.8.
TEST(SeccompProfile, ConvertKeepsOnlyRulesThatFitThisMachine) {
    Json profile = J(R"({
        "defaultAction": "SCMP_ACT_ERRNO", "defaultErrnoRet": 1, "flags": ["SECCOMP_FILTER_FLAG_LOG"],
        "architectures": ["SCMP_ARCH_X86_64"],
        "syscalls": [
            {"names": ["read"], "action": "SCMP_ACT_ALLOW", "comment": "dropped member"},
            {"name": "write", "action": "SCMP_ACT_ALLOW"},
            {"names": ["arm_only"], "action": "SCMP_ACT_ALLOW", "includes": {"arches": ["arm64"]}},
            {"names": ["amd_only"], "action": "SCMP_ACT_ALLOW", "includes": {"arches": ["amd64", "x32"]}},
            {"names": ["not_amd"], "action": "SCMP_ACT_ALLOW", "excludes": {"arches": ["amd64"]}},
            {"names": ["admin"], "action": "SCMP_ACT_ALLOW", "includes": {"caps": ["CAP_SYS_ADMIN"]}},
            {"names": ["not_admin"], "action": "SCMP_ACT_ALLOW", "excludes": {"caps": ["CAP_SYS_ADMIN"]}},
            {"names": ["old_kernels"], "action": "SCMP_ACT_ALLOW", "excludes": {"minKernel": "4.8"}},
            {"names": ["new_kernels"], "action": "SCMP_ACT_ALLOW", "includes": {"minKernel": "4.8"}},
            {"names": ["refused"], "errnoRet": 38, "args": [{"index": 0, "value": 1, "op": "SCMP_CMP_EQ"}]}
        ]})");
    auto converted = SeccompProfile::convert(profile, {"CAP_CHOWN"});
    ASSERT_TRUE(converted);
    EXPECT_EQ(*converted, J(R"({
        "defaultAction": "SCMP_ACT_ERRNO", "defaultErrnoRet": 1, "architectures": ["SCMP_ARCH_X86_64"],
        "flags": ["SECCOMP_FILTER_FLAG_LOG"],
        "syscalls": [
            {"names": ["read"], "action": "SCMP_ACT_ALLOW"},
            {"names": ["write"], "action": "SCMP_ACT_ALLOW"},
            {"names": ["amd_only"], "action": "SCMP_ACT_ALLOW"},
            {"names": ["not_admin"], "action": "SCMP_ACT_ALLOW"},
            {"names": ["new_kernels"], "action": "SCMP_ACT_ALLOW"},
            {"names": ["refused"], "action": "SCMP_ACT_ERRNO", "errnoRet": 38,
             "args": [{"index": 0, "value": 1, "op": "SCMP_CMP_EQ"}]}
        ]})"));
    // With CAP_SYS_ADMIN, admin appears and not_admin goes; the remaining rules keep their order.
    auto with_admin = SeccompProfile::convert(profile, {"CAP_SYS_ADMIN"});
    ASSERT_TRUE(with_admin);
    std::vector<std::string> names;
    for (const auto& rule : (*with_admin)["syscalls"]) names.push_back(rule["names"][0]);
    EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "amd_only", "admin", "new_kernels", "refused"}));
}

TEST(SeccompProfile, ConvertEdges) {
    // A profile without defaultAction converts to nothing, and so does one whose defaultAction is
    // empty.
    EXPECT_FALSE(SeccompProfile::convert(J("{}"), DEFAULT_SET));
    EXPECT_FALSE(SeccompProfile::convert(J(R"({"defaultAction": "", "syscalls": []})"), DEFAULT_SET));
    // A rule list holding a non-object counts as empty.
    auto odd = SeccompProfile::convert(
        J(R"({"defaultAction": "SCMP_ACT_ALLOW", "syscalls": [{"names": ["read"]}, 3]})"), DEFAULT_SET);
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->contains("syscalls"));
    // A names list with a non-text element counts as empty, and the rule goes.
    auto bad_names = SeccompProfile::convert(
        J(R"({"defaultAction": "SCMP_ACT_ALLOW", "syscalls": [{"names": ["read", 1], "action": "SCMP_ACT_ERRNO"}]})"),
        DEFAULT_SET);
    ASSERT_TRUE(bad_names);
    EXPECT_FALSE(bad_names->contains("syscalls"));
    // archMap turns into its x86_64 entry and that entry's subarchitectures; the aarch64 entry is
    // not kept.
    auto mapped = SeccompProfile::convert(
        J(R"({"defaultAction": "SCMP_ACT_ALLOW", "archMap": [
              {"architecture": "SCMP_ARCH_AARCH64", "subArchitectures": ["SCMP_ARCH_ARM"]},
              {"architecture": "SCMP_ARCH_X86_64", "subArchitectures": ["SCMP_ARCH_X86"]}]})"),
        DEFAULT_SET);
    ASSERT_TRUE(mapped);
    EXPECT_EQ((*mapped)["architectures"], J(R"(["SCMP_ARCH_X86_64", "SCMP_ARCH_X86"])"));
}

// Each malformed option must make spec throw SeccompProfileFailure with status 400 and exactly the
// given message.
TEST(SeccompProfile, MalformedProfilesFailWithTheirMessages) {
    struct Row {
        const char* option;
        const char* message;
    };
    std::vector<Row> rows = {
        {"seccomp=not json", "Decoding seccomp profile failed: it isn't a JSON object"},
        {"seccomp=[1,2]", "Decoding seccomp profile failed: it isn't a JSON object"},
        {R"(seccomp={"defaultAction":"SCMP_ACT_ALLOW","architectures":["SCMP_ARCH_X86_64"],"archMap":[{"architecture":"SCMP_ARCH_X86_64"}]})",
         "both 'architectures' and 'archMap' are specified in the seccomp profile, use either 'architectures' or "
         "'archMap'"},
        {R"(seccomp={"defaultAction":"SCMP_ACT_ALLOW","syscalls":[{"name":"read","names":["write"]}]})",
         "both 'name' and 'names' are specified in the seccomp profile, use either 'name' or 'names'"},
    };
    for (const auto& row : rows) {
        try {
            SeccompProfile::spec(Json::array({row.option}), false, DEFAULT_SET);
            ADD_FAILURE() << "no failure for " << row.option;
        } catch (const SeccompProfileFailure& failure) {
            EXPECT_EQ(failure.status(), 400);
            EXPECT_STREQ(failure.what(), row.message);
        }
    }
}

// ---- the profiles as the runtime in the VM loads them ----
//
// The runtime hands every rule to libseccomp, which refuses rules that clash
// (and then the container doesn't start). These tests do the same with the
// library found on this machine (the VM's runtime links the same release),
// and then apply the filter in a child process and try the guarded calls.

namespace {

// Matches libseccomp's struct field for field, because seccomp_rule_add_array reads it through a
// pointer obtained with dlsym.
struct ArgCmp {  // struct scmp_arg_cmp
    unsigned int arg;
    int op;
    uint64_t datum_a;
    uint64_t datum_b;
};

// Resolves the libseccomp functions the tests need by name at run time. ready() is false if the
// library or any of the symbols is missing.
class Libseccomp {
public:
    Libseccomp() {
        handle_ = ::dlopen("libseccomp.so.2", RTLD_NOW);
        // All pointers stay null, so ready() reports the library as missing.
        if (!handle_) return;
        init = reinterpret_cast<void* (*)(uint32_t)>(::dlsym(handle_, "seccomp_init"));
        release = reinterpret_cast<void (*)(void*)>(::dlsym(handle_, "seccomp_release"));
        arch_add = reinterpret_cast<int (*)(void*, uint32_t)>(::dlsym(handle_, "seccomp_arch_add"));
        arch_resolve_name = reinterpret_cast<uint32_t (*)(const char*)>(::dlsym(handle_, "seccomp_arch_resolve_name"));
        syscall_resolve_name = reinterpret_cast<int (*)(const char*)>(::dlsym(handle_, "seccomp_syscall_resolve_name"));
        rule_add_array = reinterpret_cast<int (*)(void*, uint32_t, int, unsigned int, const ArgCmp*)>(
            ::dlsym(handle_, "seccomp_rule_add_array"));
        load = reinterpret_cast<int (*)(void*)>(::dlsym(handle_, "seccomp_load"));
    }
    ~Libseccomp() {
        if (handle_) ::dlclose(handle_);
    }
    bool ready() const {
        return init && release && arch_add && arch_resolve_name && syscall_resolve_name && rule_add_array && load;
    }

    void* (*init)(uint32_t) = nullptr;
    void (*release)(void*) = nullptr;
    int (*arch_add)(void*, uint32_t) = nullptr;
    uint32_t (*arch_resolve_name)(const char*) = nullptr;
    int (*syscall_resolve_name)(const char*) = nullptr;
    int (*rule_add_array)(void*, uint32_t, int, unsigned int, const ArgCmp*) = nullptr;
    int (*load)(void*) = nullptr;

private:
    void* handle_ = nullptr;
};

// Maps OCI action names to the raw values libseccomp takes. ERRNO puts the errno in the low 16
// bits, so errno 97 gives 0x00050061. KILL and KILL_THREAD share a value, and an unknown name
// fails the test.
uint32_t action_code(const std::string& action, int64_t errno_ret) {
    if (action == "SCMP_ACT_ALLOW") return 0x7fff0000;
    if (action == "SCMP_ACT_LOG") return 0x7ffc0000;
    if (action == "SCMP_ACT_NOTIFY") return 0x7fc00000;
    if (action == "SCMP_ACT_ERRNO") return 0x00050000 | uint32_t(errno_ret & 0xffff);
    if (action == "SCMP_ACT_TRAP") return 0x00030000;
    if (action == "SCMP_ACT_KILL" || action == "SCMP_ACT_KILL_THREAD") return 0x00000000;
    if (action == "SCMP_ACT_KILL_PROCESS") return 0x80000000;
    ADD_FAILURE() << "no code for " << action;
    return 0;
}

// The array index is the comparison's code, so SCMP_CMP_EQ gives 4. Index 0 is skipped by the
// loop, which leaves 0 for unknown names.
int compare_op(const std::string& op) {
    const char* names[] = {"", "SCMP_CMP_NE", "SCMP_CMP_LT", "SCMP_CMP_LE", "SCMP_CMP_EQ",
                           "SCMP_CMP_GE", "SCMP_CMP_GT", "SCMP_CMP_MASKED_EQ"};
    for (int i = 1; i < 8; ++i) {
        if (op == names[i]) return i;
    }
    ADD_FAILURE() << "no code for " << op;
    return 0;
}

// Builds the filter rule by rule; every rule must be accepted. Names the
// library doesn't know are skipped, as the runtime does.
void* build_filter(Libseccomp& lib, const Json& seccomp) {
    // The profile's default action and errno become the filter's default.
    void* ctx = lib.init(action_code(seccomp.value("defaultAction", "SCMP_ACT_ALLOW"),
                                     seccomp.value("defaultErrnoRet", int64_t(1))));
    EXPECT_NE(ctx, nullptr);
    for (const auto& arch : seccomp.value("architectures", std::vector<std::string>{})) {
        // The resolver takes the name without the SCMP_ARCH_ prefix and in lower case, so
        // SCMP_ARCH_X86_64 becomes x86_64.
        std::string name = arch.substr(std::string("SCMP_ARCH_").size());
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        uint32_t token = lib.arch_resolve_name(name.c_str());
        EXPECT_NE(token, 0u) << arch;
        int result = lib.arch_add(ctx, token);
        // -EEXIST is accepted because a fresh filter may already hold the native architecture.
        EXPECT_TRUE(result == 0 || result == -EEXIST) << arch << ": " << result;
    }
    for (const auto& rule : seccomp.value("syscalls", Json::array())) {
        uint32_t action = action_code(rule.value("action", ""), rule.value("errnoRet", int64_t(1)));
        std::vector<ArgCmp> args;
        // The conditions are built once and shared by every name in the rule.
        for (const auto& arg : rule.value("args", Json::array())) {
            args.push_back({arg.value("index", 0u), compare_op(arg.value("op", "")), arg.value("value", uint64_t(0)),
                            arg.value("valueTwo", uint64_t(0))});
        }
        for (const auto& name : rule["names"]) {
            int number = lib.syscall_resolve_name(name.get<std::string>().c_str());
            if (number == -1) continue;
            // With no conditions, size 0 is passed and the data pointer is not needed.
            int result = lib.rule_add_array(ctx, action, number, unsigned(args.size()), args.data());
            // A rule the library refuses, for example one that clashes with an earlier rule for
            // the same call, would stop the container from starting, so it fails here.
            EXPECT_EQ(result, 0) << "the library refused " << name << " in " << rule.dump();
        }
    }
    return ctx;
}

struct Tried {
    int io_uring = 0;  // errno of io_uring_setup
    int inet = 0;      // errno of socket(AF_INET), 0 when it worked
    int vsock = 0;     // errno of socket(AF_VSOCK), 0 when it worked
    // True when the child ended by a signal, as under a kill action.
    bool killed = false;
};

// Applies the filter in a child and tries the calls there; the child does
// nothing else, so no filter can touch this process or the machine.
Tried try_calls(Libseccomp& lib, void* ctx) {
    // The pipe carries three ints from the child: the results of io_uring_setup, the inet socket
    // and the vsock socket, in that order.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        // A failed load exits with 2, which the status check below reports as a failure.
        if (lib.load(ctx) != 0) ::_exit(2);
        // Sends 0 for success or the errno left by the failed call.
        auto report = [&](long result) {
            int value = result < 0 ? errno : 0;
            if (::write(fds[1], &value, sizeof value) != sizeof value) ::_exit(3);
        };
        // Raw syscall numbers make the filter see exactly io_uring_setup and socket, whatever the
        // C library's wrappers would do.
        report(::syscall(SYS_io_uring_setup, 8, nullptr));
        long inet = ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
        report(inet);
        report(::syscall(SYS_socket, AF_VSOCK, SOCK_STREAM, 0));
        ::_exit(0);
    }
    ::close(fds[1]);
    // -1 marks values the child never sent, for example when a kill action ended it first.
    int values[3] = {-1, -1, -1};
    size_t got = 0;
    // Reads until all 12 bytes arrive or the pipe closes, since a read may return fewer bytes.
    while (got < sizeof values) {
        ssize_t n = ::read(fds[0], reinterpret_cast<char*>(values) + got, sizeof values - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Tried tried{values[0], values[1], values[2], WIFSIGNALED(status)};
    // The child must either be killed or exit with 0; exits 2 and 3 mean the load or a report
    // failed.
    EXPECT_TRUE(tried.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    return tried;
}

}  // namespace

// Every profile must build with every rule accepted: the default with and without CAP_SYS_ADMIN,
// the privileged one, and the custom ones. These include two socket rules with different actions.
// The filters are built and released but never loaded.
TEST(SeccompProfile, TheFilterLibraryAcceptsEveryProfile) {
    Libseccomp lib;
    ASSERT_TRUE(lib.ready()) << "libseccomp.so.2 is missing: the VM's runtime needs the same library";
    std::vector<std::string> with_admin = DEFAULT_SET;
    with_admin.push_back("CAP_SYS_ADMIN");
    const char* custom[] = {
        R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"architectures\":[\"SCMP_ARCH_X86_64\",\"SCMP_ARCH_X86\",\"SCMP_ARCH_AARCH64\",\"SCMP_ARCH_PPC64LE\"],\"syscalls\":[{\"names\":[\"read\",\"socket\",\"socketcall\",\"io_uring_setup\",\"io_uring_enter\"],\"action\":\"SCMP_ACT_ALLOW\"}]}"])",
        R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":1,\"value\":1,\"op\":\"SCMP_CMP_EQ\"}]}]}"])",
        R"(["seccomp={\"defaultAction\":\"SCMP_ACT_KILL\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\",\"args\":[{\"index\":0,\"value\":30,\"op\":\"SCMP_CMP_GT\"}]}]}"])",
        R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ERRNO\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ALLOW\"},{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_ERRNO\",\"errnoRet\":13,\"args\":[{\"index\":0,\"value\":40,\"op\":\"SCMP_CMP_EQ\"}]}]}"])",
    };
    std::vector<Json> profiles = {
        SeccompProfile::spec(Json::array(), false, DEFAULT_SET),
        SeccompProfile::spec(Json::array(), false, with_admin),
        SeccompProfile::spec(Json::array(), true, EVERY_CAPABILITY),
    };
    // Custom profiles go through spec, so the guard's rules are added to the user's.
    for (const char* options : custom) profiles.push_back(SeccompProfile::spec(J(options), false, DEFAULT_SET));
    for (const auto& profile : profiles) {
        SCOPED_TRACE(profile.dump());
        void* ctx = build_filter(lib, profile);
        lib.release(ctx);
    }
}

// Each filter is loaded in a child. io_uring_setup must fail with ENOSYS and inet sockets must
// work. vsock must fail with EPERM under the default profile, through its default errno, and with
// EAFNOSUPPORT where only the guard refuses it.
TEST(SeccompProfile, AppliedFiltersRefuseVsock) {
    Libseccomp lib;
    ASSERT_TRUE(lib.ready()) << "libseccomp.so.2 is missing: the VM's runtime needs the same library";
    struct Row {
        const char* label;
        Json seccomp;
        int vsock_errno;
    };
    std::vector<Row> rows = {
        {"default", SeccompProfile::spec(Json::array(), false, DEFAULT_SET), EPERM},
        {"privileged", SeccompProfile::spec(Json::array(), true, EVERY_CAPABILITY), EAFNOSUPPORT},
        {"unconfined", SeccompProfile::spec(J(R"(["seccomp=unconfined"])"), false, DEFAULT_SET), EAFNOSUPPORT},
        {"allow all, socket logged",
         SeccompProfile::spec(
             J(R"(["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\",\"syscalls\":[{\"names\":[\"socket\"],\"action\":\"SCMP_ACT_LOG\"}]}"])"),
             false, DEFAULT_SET),
         EAFNOSUPPORT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        void* ctx = build_filter(lib, row.seccomp);
        Tried tried = try_calls(lib, ctx);
        lib.release(ctx);
        // A killed child would leave the three values at -1, so it is treated as a failure.
        EXPECT_FALSE(tried.killed);
        EXPECT_EQ(tried.io_uring, ENOSYS);
        EXPECT_EQ(tried.inet, 0);
        EXPECT_EQ(tried.vsock, row.vsock_errno);
    }
}
