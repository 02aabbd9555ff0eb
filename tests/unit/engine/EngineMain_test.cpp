/*
 * Tests the engine's command-line parsing through a local helper that builds a real argv and
 * passes it to parse_options. Table-driven rows then check each field of the returned
 * EngineOptions. The rows cover recognised values and their edge cases, arguments reported back
 * through the unknown member, and the engine_arguments list, which drops every --keep-alive and
 * keeps the rest in order.
 */
#include "engine/EngineMain.h"

#include "EngineTestSupport.h"

namespace Torka::Containers {
namespace {

// Takes the arguments by value so the program path can be inserted at the front without touching
// the caller's vector. The argv pointers point into this local copy, so it must outlive the
// parse_options call.
EngineOptions parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/torka-containers");
    std::vector<const char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.c_str());
    // The trailing null matches a real main's argv, where argv[argc] is null; the count passed
    // below leaves it out.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(arguments.size()), argv.data());
}

using Strings = std::vector<std::string>;
using Text = std::optional<std::string>;

// Each row gives the arguments and the expected fields, and an empty Text means the option stays
// unset. Rows such as "--root /r --root" show that a trailing value option with nothing after it
// resets the option to its default. That reset also discards the earlier value. "99999999999999"
// saturates at the int maximum, and "8192x" keeps only its leading digits.
TEST(EngineOptions, Values) {
    struct Case {
        Strings arguments;
        bool service, keep_alive;
        Text root, socket, log;
        int memory, cpus;
    };
    for (auto& row : std::vector<Case>{
             {{}, false, false, {}, {}, {}, 0, 0},
             {{"--service"}, true, false, {}, {}, {}, 0, 0},
             {{"--keep-alive", "--service"}, true, true, {}, {}, {}, 0, 0},
             {{"--root", "/r", "--socket", "/s.sock", "--log", "/l.log"}, false, false, "/r", "/s.sock", "/l.log", 0, 0},
             // A value option that is last has no value: the default is used.
             {{"--root"}, false, false, {}, {}, {}, 0, 0},
             {{"--root", "/r", "--root"}, false, false, {}, {}, {}, 0, 0},
             {{"--socket"}, false, false, {}, {}, {}, 0, 0},
             {{"--memory"}, false, false, {}, {}, {}, 0, 0},
             {{"--memory", "4096", "--memory"}, false, false, {}, {}, {}, 0, 0},
             {{"--cpus"}, false, false, {}, {}, {}, 0, 0},
             // The next argument is the value, whatever it looks like.
             {{"--root", "--service"}, false, false, "--service", {}, {}, 0, 0},
             {{"--log", "--keep-alive"}, false, false, {}, {}, "--keep-alive", 0, 0},
             // Integers read like strtol in base 10.
             {{"--memory", "8192x"}, false, false, {}, {}, {}, 8192, 0},
             {{"--memory", "0"}, false, false, {}, {}, {}, 0, 0},
             {{"--memory", "abc"}, false, false, {}, {}, {}, 0, 0},
             {{"--memory", " 12"}, false, false, {}, {}, {}, 12, 0},
             {{"--memory", "010"}, false, false, {}, {}, {}, 10, 0},
             {{"--memory", "0x10"}, false, false, {}, {}, {}, 0, 0},
             {{"--cpus", "-3"}, false, false, {}, {}, {}, 0, -3},
             {{"--cpus", "99999999999999"}, false, false, {}, {}, {}, 0, 2147483647},
             // A later occurrence replaces an earlier one.
             {{"--memory", "1024", "--cpus", "2", "--memory", "2048"}, false, false, {}, {}, {}, 2048, 2},
             {{"--root", "/a", "--root", "/b"}, false, false, "/b", {}, {}, 0, 0},
             {{"--root", ""}, false, false, "", {}, {}, 0, 0},
         }) {
        auto options = parse(row.arguments);
        // The printed argument list goes with every expectation, so a failure inside the loop
        // names its row.
        std::string what = testing::PrintToString(row.arguments);
        EXPECT_FALSE(options.unknown) << what;
        EXPECT_EQ(options.service, row.service) << what;
        EXPECT_EQ(options.keep_alive, row.keep_alive) << what;
        EXPECT_EQ(options.root, row.root) << what;
        EXPECT_EQ(options.socket, row.socket) << what;
        EXPECT_EQ(options.log, row.log) << what;
        EXPECT_EQ(options.memory, row.memory) << what;
        EXPECT_EQ(options.cpus, row.cpus) << what;
    }
}

// An unrecognised argument is reported verbatim, including the empty string and case-changed
// spellings. The "--memory=4096" row shows the equals form is not split. When several unknowns
// appear, as "extra" then "--bogus", the first is kept.
TEST(EngineOptions, UnknownArguments) {
    struct Case { Strings arguments; std::string unknown; };
    for (auto& row : std::vector<Case>{
             {{"--verbose"}, "--verbose"},
             {{"--memory=4096"}, "--memory=4096"},
             {{"--service", "extra", "--bogus"}, "extra"},
             {{"-h"}, "-h"},
             {{""}, ""},
             {{"--Service"}, "--Service"},
         }) {
        auto options = parse(row.arguments);
        ASSERT_TRUE(options.unknown) << testing::PrintToString(row.arguments);
        EXPECT_EQ(*options.unknown, row.unknown);
    }
}

// engine_arguments starts with the program path and keeps every other argument as given, so
// "8192x" passes through unparsed. With no arguments it holds only the path.
TEST(EngineOptions, EngineArgumentsDropEveryKeepAlive) {
    struct Case { Strings arguments; Strings engine; };
    for (auto& row : std::vector<Case>{
             {{"--keep-alive", "--service", "--keep-alive", "--root", "/r"},
              {"/usr/bin/torka-containers", "--service", "--root", "/r"}},
             {{"--service", "--memory", "8192x", "--cpus", "2", "--keep-alive", "--socket", "/s", "--log", "/l"},
              {"/usr/bin/torka-containers", "--service", "--memory", "8192x", "--cpus", "2", "--socket", "/s", "--log",
               "/l"}},
             {{}, {"/usr/bin/torka-containers"}},
         }) {
        auto options = parse(row.arguments);
        // The empty row has no --keep-alive to set the flag, so it is exempt from this check.
        EXPECT_TRUE(options.keep_alive || row.arguments.empty());
        EXPECT_EQ(options.engine_arguments, row.engine);
    }
}

}  // namespace
}  // namespace Torka::Containers
