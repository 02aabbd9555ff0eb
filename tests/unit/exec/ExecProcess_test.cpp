/*
 * Tests the pure pieces of running an exec in a container. These are request JSON reading,
 * terminal mode and size, environment merging, user and folder choice, and user id resolution from
 * the container's passwd and group text. They also cover the OCI process object, exit code
 * mapping, the inspect reply and the command that reads the user files. For the process object, a
 * spec made by make_spec goes through started_process, so that the container's limits and
 * confinement carry over to the exec.
 */
#include "exec/ExecProcess.h"

#include "containers/OciSpec.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

using ExecProcess::console_size;

TEST(ExecProcess, StrictStrings) {
    auto body = Json::parse(R"({"Cmd": ["sh", "-c", "exit 5"], "Mixed": ["a", 1], "Text": "sh", "Empty": []})");
    // Only an array whose elements are all strings is accepted; anything else gives an empty
    // vector.
    EXPECT_EQ(ExecProcess::strict_strings(body, "Cmd"), (std::vector<std::string>{"sh", "-c", "exit 5"}));
    EXPECT_TRUE(ExecProcess::strict_strings(body, "Mixed").empty());
    EXPECT_TRUE(ExecProcess::strict_strings(body, "Text").empty());
    EXPECT_TRUE(ExecProcess::strict_strings(body, "Empty").empty());
    EXPECT_TRUE(ExecProcess::strict_strings(body, "Missing").empty());
}

TEST(ExecProcess, TerminalAndItsSize) {
    // With a terminal, a two-element ConsoleSize of integral numbers is used, and a zero in either
    // place becomes 24 rows or 80 columns, as [0, 132] gives {24, 132}. Any other shape, a
    // fractional entry, or 4294967296 falls back wholly to 24 by 80. 40.0 counts as integral.
    struct Row {
        const char* options;
        std::optional<bool> start_tty;
        bool tty, raw;
        std::pair<int, int> size;
    };
    for (auto& row : std::vector<Row>{
             {R"({})", std::nullopt, false, false, {0, 0}},
             {R"({"Tty": true})", std::nullopt, true, true, {24, 80}},
             {R"({"Tty": false})", true, false, true, {0, 0}},  // the options decide the terminal, the body the framing
             {R"({"Tty": "yes"})", true, true, true, {24, 80}},
             {R"({"Tty": true, "ConsoleSize": [40, 120]})", std::nullopt, true, true, {40, 120}},
             {R"({"Tty": true, "ConsoleSize": [0, 0]})", std::nullopt, true, true, {24, 80}},
             {R"({"Tty": true, "ConsoleSize": [0, 132]})", std::nullopt, true, true, {24, 132}},
             {R"({"Tty": true, "ConsoleSize": [40, 120, 1]})", std::nullopt, true, true, {24, 80}},
             {R"({"Tty": true, "ConsoleSize": [40.0, 120.5]})", std::nullopt, true, true, {24, 80}},
             {R"({"Tty": true, "ConsoleSize": [40.0, 99]})", std::nullopt, true, true, {40, 99}},
             {R"({"Tty": true, "ConsoleSize": [4294967296, 80]})", std::nullopt, true, true, {24, 80}},
             {R"({"ConsoleSize": [40, 120]})", std::nullopt, false, false, {0, 0}},
         }) {
        auto options = Json::parse(row.options);
        bool tty = ExecProcess::wants_terminal(options, row.start_tty);
        EXPECT_EQ(tty, row.tty) << row.options;
        EXPECT_EQ(ExecProcess::is_raw(options, row.start_tty), row.raw) << row.options;
        // The size is computed from the terminal choice on the line above, so rows without a
        // terminal expect {0, 0} even when ConsoleSize is given.
        EXPECT_EQ(console_size(options, tty), row.size) << row.options;
    }
}

TEST(ExecProcess, EnvironmentEntriesReplaceTheirKeys) {
    std::vector<std::string> base = {"PATH=/bin", "HOSTNAME=box", "A=1", "B=2", "A=3"};
    // Each new entry removes every base entry with its key, including both A=1 and A=3. The new
    // entries are then appended after the surviving ones, in their own order. Entries such as
    // "=X=5" and "NOVALUE" are kept as given.
    EXPECT_EQ(ExecProcess::merge_environment(base, {"A=9", "C=4", "PATH=/usr/bin", "=X=5", "NOVALUE"}),
              (std::vector<std::string>{"HOSTNAME=box", "B=2", "A=9", "C=4", "PATH=/usr/bin", "=X=5", "NOVALUE"}));
    EXPECT_EQ(ExecProcess::merge_environment(base, {}), base);
}

// Precedence runs from the exec options to the container config to the image, and an empty string
// in the config counts as unset. With nothing set, the user is empty and the working folder is
// "/".
TEST(ExecProcess, UserAndFolderComeFromTheExecFirst) {
    auto image = Json::parse(R"({"User": "daemon", "WorkingDir": "/srv"})");
    auto config = Json::parse(R"({"User": "", "WorkingDir": ""})");
    EXPECT_EQ(ExecProcess::user_text(Json::parse(R"({"User": "1000:staff"})"), config, image), "1000:staff");
    EXPECT_EQ(ExecProcess::user_text(Json::object(), config, image), "daemon");
    EXPECT_EQ(ExecProcess::user_text(Json::object(), Json::parse(R"({"User": "app"})"), image), "app");
    EXPECT_EQ(ExecProcess::user_text(Json::object(), config, Json::object()), "");
    EXPECT_EQ(ExecProcess::working_directory(Json::parse(R"({"WorkingDir": "/tmp"})"), config, image), "/tmp");
    EXPECT_EQ(ExecProcess::working_directory(Json::object(), config, image), "/srv");
    EXPECT_EQ(ExecProcess::working_directory(Json::object(), config, Json::object()), "/");
}

// The files are skipped only when no extra groups are asked for and the user is empty or a numeric
// uid:gid pair. A bare uid, a name, or a non-decimal form like "0x10:5" needs them.
TEST(ExecProcess, WhichUsersNeedTheContainersFiles) {
    struct Row {
        std::string user;
        std::vector<std::string> group_add;
        bool needs;
    };
    for (auto& row : std::vector<Row>{{"", {}, false},
                                      {"1000:50", {}, false},
                                      {"", {"audio"}, true},
                                      {"1000", {}, true},   // its passwd entry may give a gid and groups
                                      {"1000:staff", {}, true},
                                      {"app", {}, true},
                                      {"app:5", {}, true},
                                      {"0x10:5", {}, true}})
        EXPECT_EQ(ExecProcess::needs_user_files(row.user, row.group_add), row.needs) << row.user;
}

// The ids an exec runs with, as the process file gets them from the container's files.
TEST(ExecProcess, UserIdsResolveInTheContainer) {
    // Supplementary groups come from group lines that list the user as a member, and an explicit
    // group in the user text replaces them. A numeric uid missing from passwd still resolves, with
    // gid 0.
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/home/app:/bin/sh\n";
    std::string group = "root:x:0:\nstaff:x:50:app\napp:x:1000:\naudio:x:29:\n";
    struct Row {
        std::string user;
        uint32_t uid, gid;
        std::vector<uint32_t> groups;
    };
    for (auto& row : std::vector<Row>{
             {"1000:staff", 1000, 50, {}},  // never group 0
             {"app", 1000, 1000, {50}},     // with its supplementary groups
             {"app:5", 1000, 5, {}},
             {"1000", 1000, 1000, {50}},
             {"2000", 2000, 0, {}},
             {"010", 10, 0, {}},  // decimal, as the main process reads it
             {"", 0, 0, {}},
         }) {
        auto ids = resolve_user(row.user, {}, passwd, group);
        EXPECT_EQ(ids.uid, row.uid) << row.user;
        EXPECT_EQ(ids.gid, row.gid) << row.user;
        EXPECT_EQ(ids.groups, row.groups) << row.user;
    }
    // An unknown group name throws UserLookupError with a message naming the group, and an unknown
    // user name throws the same type.
    try {
        resolve_user("app:wheel", {}, passwd, group);
        ADD_FAILURE() << "an unknown group was taken";
    } catch (const UserLookupError& error) {
        EXPECT_STREQ(error.what(), "unable to find group wheel: no matching entries in group file");
    }
    EXPECT_THROW(resolve_user("nobody", {}, passwd, group), UserLookupError);
}

// The expected dump fixes key order and the defaults. These are a single RLIMIT_NOFILE limit of
// 1048576, noNewPrivileges false, and the one capability list repeated in bounding, effective and
// permitted.
TEST(ExecProcess, ProcessObject) {
    ExecProcess::ProcessInput input;
    input.tty = true;
    input.user = {1000, 50, {29}};
    input.args = {"sh"};
    input.env = {"PATH=/bin", "TERM=xterm"};
    input.cwd = "/tmp";
    input.capabilities = {"CAP_KILL"};
    auto process = ExecProcess::process_object(input);
    EXPECT_EQ(process.dump(),
              R"({"terminal":true,"user":{"uid":1000,"gid":50,"additionalGids":[29]},"args":["sh"],)"
              R"("env":["PATH=/bin","TERM=xterm"],"cwd":"/tmp","capabilities":{"bounding":["CAP_KILL"],)"
              R"("effective":["CAP_KILL"],"permitted":["CAP_KILL"]},"rlimits":[{"type":"RLIMIT_NOFILE",)"
              R"("hard":1048576,"soft":1048576}],"noNewPrivileges":false})");
    // With no supplementary groups, additionalGids is left out rather than written empty.
    input.user = {0, 0, {}};
    EXPECT_EQ(ExecProcess::process_object(input)["user"].dump(), R"({"uid":0,"gid":0})");
}

// make_spec turns the host config's Ulimits, no-new-privileges option and OomScoreAdj into the
// spec's process. process_object copies those three into the exec, while the user still comes from
// the input rather than from the container's "1000".
TEST(ExecProcess, ProcessKeepsTheContainersConfinement) {
    // The container's start, as the engine writes it, with the settings an exec must keep.
    OciSpecInput container;
    container.id = std::string(64, 'c');
    container.config = Json::parse(R"({"Cmd": ["sleep", "1d"], "User": "1000", "Env": ["A=1"]})");
    container.host_config = Json::parse(
        R"({"SecurityOpt": ["no-new-privileges"], "OomScoreAdj": 500,
            "Ulimits": [{"Name": "nofile", "Soft": 256, "Hard": 256}, {"Name": "nproc", "Soft": 64, "Hard": 128}]})");
    std::string config_text = make_spec(container).dump();

    ExecProcess::ProcessInput input;
    input.args = {"sh", "-c", "ulimit -n"};
    input.env = {"PATH=/bin"};
    input.cwd = "/";
    input.capabilities = {"CAP_KILL"};
    input.container_process = ExecProcess::started_process(config_text);
    auto process = ExecProcess::process_object(input);
    EXPECT_EQ(process["rlimits"], Json::parse(R"([{"type": "RLIMIT_NOFILE", "hard": 256, "soft": 256},
                                                  {"type": "RLIMIT_NPROC", "hard": 128, "soft": 64}])"));
    EXPECT_EQ(process["noNewPrivileges"], true);
    EXPECT_EQ(process["oomScoreAdj"], 500);
    // What the exec asks for stays its own.
    EXPECT_EQ(process["args"], Json::parse(R"(["sh", "-c", "ulimit -n"])"));
    EXPECT_EQ(process["env"], Json::parse(R"(["PATH=/bin"])"));
    EXPECT_EQ(process["user"], Json::parse(R"({"uid": 0, "gid": 0})"));
    EXPECT_EQ(process["capabilities"]["bounding"], Json::parse(R"(["CAP_KILL"])"));

    // Members of the wrong kind are left to the defaults.
    input.container_process = Json::parse(R"({"rlimits": {}, "noNewPrivileges": "yes", "oomScoreAdj": "9"})");
    process = ExecProcess::process_object(input);
    EXPECT_EQ(process["rlimits"], Json::parse(R"([{"type": "RLIMIT_NOFILE", "hard": 1048576, "soft": 1048576}])"));
    EXPECT_EQ(process["noNewPrivileges"], false);
    // Unlike the other two members, oomScoreAdj has no default, so a rejected value leaves the key
    // out.
    EXPECT_FALSE(process.contains("oomScoreAdj"));

    // Text that isn't JSON, isn't an object, has a non-object process or has no process at all
    // makes started_process throw.
    for (std::string bad : {"", "{", "[]", R"({"process": []})", R"({"ociVersion": "1.0.0"})"})
        EXPECT_THROW(ExecProcess::started_process(bad), std::runtime_error) << bad;
}

// A status other than 255 passes through whatever the tail says, as 3 with a chdir failure stays
// 3. A missing status or 255 has its tail examined. An exec failure ending in not found or No such
// file gives 127, a permission denial in either case gives 126, a chdir failure gives 126, and
// other text stays 255.
TEST(ExecProcess, ExitCodes) {
    struct Row {
        std::optional<int32_t> status;
        std::string tail;
        int32_t code;
    };
    for (auto& row : std::vector<Row>{
             {0, "", 0},
             {5, "exec failed: not found", 5},
             {std::nullopt, "", 255},
             {255, "", 255},
             {std::nullopt, "exec: \"nosuch\": executable file not found in $PATH", 127},
             {255, "exec /bin/x: No such file or directory", 127},
             {255, "exec /etc/passwd: permission denied", 126},
             {255, "executable file: Permission denied", 126},
             {255, "something else went wrong: not found", 255},
             {255, "exec failed for another reason", 255},
             {255, "crun: chdir to `/nope`: No such file or directory", 126},
             {255, "chdir `/no/such/folder`: No such file or directory", 126},
             {3, "chdir to `/x`: No such file or directory", 3},
         })
        EXPECT_EQ(ExecProcess::exit_code(row.status, row.tail), row.code) << row.tail;
}

// OpenStdout is true when AttachStdout is absent. Cmd's first element becomes the entrypoint and
// the rest become the arguments. With no options and no exit code, ExitCode is null, the
// entrypoint is empty and the arguments are an empty array.
TEST(ExecProcess, Inspect) {
    auto options = Json::parse(R"({"Cmd": ["sh", "-c", "exit 5"], "User": "app", "AttachStdin": true,
                                   "AttachStderr": false, "Privileged": true})");
    EXPECT_EQ(ExecProcess::inspect("e1", false, 5, "c1", options, 77).dump(),
              R"({"ID":"e1","Running":false,"ExitCode":5,"ContainerID":"c1","OpenStdin":true,"OpenStdout":true,)"
              R"("OpenStderr":false,"CanRemove":false,"DetachKeys":"","Pid":77,"ProcessConfig":{"tty":false,)"
              R"("entrypoint":"sh","arguments":["-c","exit 5"],"privileged":true,"user":"app"}})");
    auto created = ExecProcess::inspect("e2", false, std::nullopt, "c1", Json::object(), 0);
    EXPECT_TRUE(created["ExitCode"].is_null());
    EXPECT_EQ(created["ProcessConfig"]["entrypoint"], "");
    EXPECT_EQ(created["ProcessConfig"]["arguments"], Json::array());
}

TEST(ExecProcess, UserFilesAreReadInsideTheRoot) {
    // The root is single-quoted, with an embedded quote written as '\'' so the shell keeps it as
    // one word. Each file is read through vroot, capped with head -c, base64-encoded on one line
    // and tagged with a marker so the two outputs can be split apart.
    EXPECT_EQ(ExecProcess::user_files_command("/data/containers/it's"),
              "echo \"TORKAPASSWD $(vroot '/data/containers/it'\\''s' cat /etc/passwd 2>/dev/null | head -c 1048576 | "
              "base64 -w0)\"; echo \"TORKAGROUPFILE $(vroot '/data/containers/it'\\''s' cat /etc/group 2>/dev/null | "
              "head -c 1048576 | base64 -w0)\"");
}

}  // namespace
}  // namespace Torka::Containers
