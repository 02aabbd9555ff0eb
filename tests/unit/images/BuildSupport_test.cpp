/*
 * Tests the pure helpers in BuildSupport: splitting a Dockerfile into logical instructions,
 * finding heredoc end words, listing base images, placing the Dockerfile inside the context and
 * splitting paths. They also cover turning BuildKit's last error line into a classic message and
 * exit code, parsing extra hosts, and translating build-prune query parameters into command
 * options. Where a hand-written matcher stands beside a shared regex, both run on the same inputs
 * and must agree. ClassicBuildLog is fed BuildKit's plain progress lines one at a time and must
 * emit classic Step n/N headers and step output. Most tests are tables checked under SCOPED_TRACE,
 * so a failing row names itself.
 */
#include "images/BuildSupport.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "http/HttpRequest.h"

#include <gtest/gtest.h>

#include <climits>

namespace Torka::Containers {
namespace {

using Lines = std::vector<std::string>;

TEST(BuildSupport, Instructions) {
    // Lines ending in a backslash are joined with single spaces, and comments and blank lines
    // inside a continuation are dropped. After a heredoc opener, the body is swallowed up to a
    // line that is exactly the end word, after leading tabs when the opener is <<-, or else to the
    // end of the text. Byte order marks are stripped only at the very start, however many there
    // are.
    struct {
        const char* name;
        std::string text;
        Lines expected;
    } cases[] = {
        {"plain", "FROM busybox\nRUN echo hi\n", {"FROM busybox", "RUN echo hi"}},
        {"no final newline", "FROM busybox\nCMD [\"sh\"]", {"FROM busybox", "CMD [\"sh\"]"}},
        {"empty", "", {}},
        {"only comments and blanks", "# syntax=docker/dockerfile:1\n\n   \n\t# indented\n", {}},
        {"three-line RUN is one instruction",
         "FROM debian\nRUN apt-get update \\\n    && apt-get install -y curl \\\n    && rm -rf /var/lib/apt/lists\nCMD x\n",
         {"FROM debian", "RUN apt-get update && apt-get install -y curl && rm -rf /var/lib/apt/lists", "CMD x"}},
        {"comment and blank line inside a continuation",
         "RUN a \\\n  # why b\n\n  b \\\n  c\n",
         {"RUN a b c"}},
        {"a bare backslash line", "RUN a \\\n\\\nb\n", {"RUN a b"}},
        {"continuation open at the end", "FROM a\nRUN x \\", {"FROM a", "RUN x"}},
        {"continuation of nothing at the end", "FROM a\n\\\n", {"FROM a"}},
        {"leading blanks and comments", "   # c\n  FROM a  \n", {"FROM a"}},
        {"crlf lines", "FROM a\r\nRUN b \\\r\n  c\r\n\r\n", {"FROM a", "RUN b c"}},
        {"one byte order mark", "\xEF\xBB\xBF" "FROM a\n", {"FROM a"}},
        {"several byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" "FROM a\n", {"FROM a"}},
        {"only byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF", {}},
        {"a mark later on stays", "FROM a\n\xEF\xBB\xBFRUN b\n", {"FROM a", "\xEF\xBB\xBFRUN b"}},
        {"a comment after a byte order mark", "\xEF\xBB\xBF# c\nFROM a\n", {"FROM a"}},
        {"heredoc body skipped",
         "FROM a\nRUN <<EOF\napt-get update\nRUN not-an-instruction\n# not a comment either\nEOF\nCMD x\n",
         {"FROM a", "RUN <<EOF", "CMD x"}},
        {"quoted dash heredoc with an indented end",
         "RUN cat <<-\"EOT\" > /etc/motd\n\thello\n\tEOT\nCMD y\n",
         {"RUN cat <<-\"EOT\" > /etc/motd", "CMD y"}},
        {"two heredocs in one instruction",
         "COPY <<one <<'two' /dst/\nfirst\none\nsecond\ntwo\nCMD z\n",
         {"COPY <<one <<'two' /dst/", "CMD z"}},
        {"the end word must be the whole line", "RUN <<EOF\nEOF2\n EOF x\nEOF\nCMD z\n", {"RUN <<EOF", "CMD z"}},
        {"heredoc opened by a continued instruction",
         "RUN cat \\\n  <<EOF\nbody\nEOF\nCMD w\n",
         {"RUN cat <<EOF", "CMD w"}},
        {"unterminated heredoc takes the rest", "FROM a\nRUN <<EOF\nRUN b\nCMD c\n", {"FROM a", "RUN <<EOF"}},
        {"no marker without a word", "RUN echo a << b\nCMD c\n", {"RUN echo a << b", "CMD c"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildSupport::instructions(c.text), c.expected);
    }
}

// The hand matcher must find what repeated searches with heredoc() find.
TEST(BuildSupport, HeredocWordsAgreeWithThePattern) {
    // A word must start right after the << with its optional dash and quote, so << EOF and <<--x
    // give nothing. The word ends at the first character that can't belong to it, so b-c gives b
    // and a non-ASCII byte ends EOF. A shift inside shell arithmetic is picked up the same way.
    struct {
        std::string instruction;
        Lines expected;
    } cases[] = {
        {"RUN <<EOF", {"EOF"}},
        {"RUN <<-EOF", {"EOF"}},
        {"RUN <<'EOF' bash", {"EOF"}},
        {"RUN <<\"EOF\"", {"EOF"}},
        {"RUN <<-'my_end1'", {"my_end1"}},
        {"COPY <<a <<b /x/", {"a", "b"}},
        {"COPY <<'a'<<b /x/", {"a", "b"}},
        {"RUN <<<EOF", {"EOF"}},
        {"RUN << EOF", {}},
        {"RUN <<--x", {}},
        {"RUN <<\"'x", {}},
        {"RUN <<-", {}},
        {"RUN <", {}},
        {"a<<b-c", {"b"}},
        {"RUN x=$((1<<2))", {"2"}},
        {"RUN cat <<EOF\xC3\xA9 x", {"EOF"}},
        {"", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.instruction);
        EXPECT_EQ(BuildSupport::heredoc_words(c.instruction), c.expected);
        Lines by_pattern;
        // Group 1 of each regex match is the word, which holds the pattern and the hand matcher to
        // the same list.
        for (std::sregex_iterator it(c.instruction.begin(), c.instruction.end(), BuildSupport::heredoc()), end;
             it != end; ++it)
            by_pattern.push_back((*it)[1].str());
        EXPECT_EQ(by_pattern, c.expected);
    }
}

TEST(BuildSupport, FromImages) {
    // Images are listed once each, in order of first appearance and as written. Left out are a
    // FROM naming an earlier stage (case-insensitively, and only after that stage's AS has been
    // seen), scratch in any case, and any reference holding a build argument. Options before the
    // image are skipped.
    struct {
        const char* name;
        Lines instructions;
        Lines expected;
    } cases[] = {
        {"a stage is not an image",
         {"FROM alpine AS base", "RUN apk add curl", "FROM base", "FROM busybox"},
         {"alpine", "busybox"}},
        {"stage names ignore case",
         {"FROM alpine as Build", "from BUILD", "FROM build AS again", "FROM Again"},
         {"alpine"}},
        {"options, scratch and build arguments",
         {"FROM --platform=$BUILDPLATFORM golang:1.22 AS build", "FROM scratch", "FROM SCRATCH", "FROM ${BASE}",
          "FROM $BASE", "FROM registry.local:5000/app:$VERSION", "FROM --platform=linux/arm64 debian:12"},
         {"golang:1.22", "debian:12"}},
        {"each image once, as written",
         {"FROM busybox", "FROM busybox AS two", "FROM busybox:1.36", "FROM docker.io/library/busybox"},
         {"busybox", "busybox:1.36", "docker.io/library/busybox"}},
        {"a stage named like its image", {"FROM base AS base", "FROM base"}, {"base"}},
        {"a stage counts only after its FROM", {"FROM y", "FROM x AS y", "FROM y"}, {"y", "x"}},
        {"FROM without an image", {"FROM", "FROM --platform=linux/amd64", "FROM a as"}, {"a"}},
        {"other instructions", {"FROMX a", "RUN FROM x", "COPY --from=busybox / /"}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildSupport::from_images(c.instructions), c.expected);
    }
}

TEST(BuildSupport, DockerfileInContext) {
    // An empty value means Dockerfile. Dot segments and repeated slashes vanish, and .. removes
    // the segment before it, so a/b/../../c/Dockerfile becomes c/Dockerfile. An absolute path, a
    // .. that climbs above the context, a result that is the context itself and a name with a NUL
    // byte all give nullopt, while ... stays a plain name.
    struct {
        std::string value;
        std::optional<std::string> expected;
    } cases[] = {
        {"", "Dockerfile"},
        {"Dockerfile", "Dockerfile"},
        {"./Dockerfile", "Dockerfile"},
        {".//./build//Dockerfile.dev", "build/Dockerfile.dev"},
        {"a/../Dockerfile", "Dockerfile"},
        {"a/b/../../c/Dockerfile", "c/Dockerfile"},
        {"docker/", "docker"},
        {".hidden/...", ".hidden/..."},
        {"/Dockerfile", std::nullopt},
        {"/", std::nullopt},
        {"../Dockerfile", std::nullopt},
        {"a/../../Dockerfile", std::nullopt},
        {"./a/../..", std::nullopt},
        {".", std::nullopt},
        {"a/..", std::nullopt},
        {std::string("Docker\0file", 11), std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(BuildSupport::dockerfile_in_context(c.value), c.expected);
    }
}

TEST(BuildSupport, PathComponents) {
    // Trailing slashes are dropped before splitting, so a/b/ gives b and a, and runs of slashes
    // count as one. A name directly under the root has / as its folder, and a path of only slashes
    // keeps / for both parts.
    struct {
        const char* path;
        const char* last;
        const char* folder;
    } cases[] = {
        {"", "", ""},
        {"Dockerfile", "Dockerfile", ""},
        {"build/Dockerfile", "Dockerfile", "build"},
        {"a/b/Dockerfile", "Dockerfile", "a/b"},
        {"a/b/", "b", "a"},
        {"a//b", "b", "a"},
        {"a///", "a", ""},
        {"/x", "x", "/"},
        {"//x", "x", "/"},
        {"/x/", "x", "/"},
        {"/", "/", "/"},
        {"///", "/", "/"},
        {"/tmp/scratch.tiff", "scratch.tiff", "/tmp"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BuildSupport::last_path_component(c.path), c.last);
        EXPECT_EQ(BuildSupport::deleting_last_path_component(c.path), c.folder);
    }
}

TEST(BuildSupport, Failure) {
    // When the line holds process "cmd" did not complete successfully: exit code: N, the message
    // is rewritten in the classic form and N becomes the code, unless it is too large, as
    // 99999999999 shows by keeping code 1. Otherwise the line is kept with one leading lowercase
    // error: removed, and with no line or an empty one the message names the status. Every
    // non-matching row has code 1.
    struct {
        std::optional<std::string> last_line;
        int status;
        std::string message;
        int code;
    } cases[] = {
        {std::nullopt, 2, "The build failed (status 2).", 1},
        {"", 137, "The build failed (status 137).", 1},
        {"error: failed to solve: process \"/bin/sh -c exit 3\" did not complete successfully: exit code: 3", 1,
         "The command '/bin/sh -c exit 3' returned a non-zero code: 3", 3},
        {"#9 ERROR: process \"/bin/sh -c false\" did not complete successfully: exit code: 1", 1,
         "The command '/bin/sh -c false' returned a non-zero code: 1", 1},
        {"error: failed to solve: process \"/bin/sh -c echo \"a\" && exit 42\" did not complete successfully: exit code: 42",
         1, "The command '/bin/sh -c echo \"a\" && exit 42' returned a non-zero code: 42", 42},
        // The greedy command runs to the last suffix on the line.
        {"process \"a\" did not complete successfully: exit code: 1; process \"b\" did not complete successfully: exit code: 2",
         1, "The command 'a\" did not complete successfully: exit code: 1; process \"b' returned a non-zero code: 2", 2},
        // ... but a suffix without a digit doesn't count, and the command never crosses a line break.
        {"process \"a\" did not complete successfully: exit code: 7 x\" did not complete successfully: exit code: z", 1,
         "The command 'a' returned a non-zero code: 7", 7},
        {"process \"a\r\" did not complete successfully: exit code: 5", 1,
         "process \"a\r\" did not complete successfully: exit code: 5", 1},
        {"process \"x\" did not complete successfully: exit code: 99999999999", 1,
         "The command 'x' returned a non-zero code: 99999999999", 1},
        {"error: failed to solve: failed to read dockerfile: open Dockerfile: no such file or directory", 1,
         "failed to solve: failed to read dockerfile: open Dockerfile: no such file or directory", 1},
        {"ERROR: failed to solve: dockerfile parse error on line 2: unknown instruction: RNU", 1,
         "ERROR: failed to solve: dockerfile parse error on line 2: unknown instruction: RNU", 1},
        {"error: error: twice", 1, "error: twice", 1},
        {"process \"x\" did not complete successfully: exit code: ", 1,
         "process \"x\" did not complete successfully: exit code: ", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.last_line.value_or("(none)"));
        auto result = BuildSupport::failure(c.last_line, c.status);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.code, c.code);
        // The hand matcher agrees with the shared pattern.
        std::smatch match;
        std::string text = c.last_line.value_or("");
        if (std::regex_search(text, match, BuildSupport::failed_run()))
            EXPECT_EQ(result.message, "The command '" + match[1].str() + "' returned a non-zero code: " + match[2].str());
        else
            EXPECT_EQ(result.message.find("The command '"), std::string::npos);
    }
}

TEST(BuildSupport, FailureOnALongLineDoesNotRecurse) {
    // A two-million-byte command must still be matched, which gives a message exactly as long as
    // the command plus the fixed wording around it. Twenty thousand suffixes with no digit leave
    // the line as it is.
    std::string command(2'000'000, 'x');
    auto result = BuildSupport::failure(
        "error: process \"" + command + "\" did not complete successfully: exit code: 9", 1);
    EXPECT_EQ(result.code, 9);
    EXPECT_EQ(result.message.size(), command.size() + std::string("The command '' returned a non-zero code: 9").size());
    std::string many;
    for (int i = 0; i < 20000; i++) many += "process \"\" did not complete successfully: exit code: x";
    EXPECT_EQ(BuildSupport::failure(many, 1).message, many);
}

TEST(BuildSupport, ExtraHosts) {
    // Each value may hold several comma-separated name:address pairs. The name ends at the first
    // colon, so IPv6 addresses keep theirs. Brackets around an address are dropped, blanks around
    // both parts are trimmed, and host-gateway is replaced by the address passed in. Pairs with no
    // colon, an empty side or an = in the name are skipped.
    struct {
        const char* name;
        Lines values;
        Lines expected;
    } cases[] = {
        {"none", {}, {}},
        {"one", {"db:10.0.0.5"}, {"db=10.0.0.5"}},
        {"comma-separated and repeated", {"a:1.2.3.4,b:5.6.7.8", "c:9.9.9.9"}, {"a=1.2.3.4", "b=5.6.7.8", "c=9.9.9.9"}},
        {"host gateway", {"host.docker.internal:host-gateway"}, {"host.docker.internal=192.168.5.2"}},
        {"IPv6 keeps its colons", {"six:fd00::1", "loop:[::1]"}, {"six=fd00::1", "loop=::1"}},
        {"broken entries skipped", {"nocolon,,:1.2.3.4,empty:, x=y:1.2.3.4", " spaced : 1.1.1.1 "}, {"spaced=1.1.1.1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildSupport::extra_hosts(c.values, "192.168.5.2"), c.expected);
    }
}

// Builds a prune request whose query string is exactly the given text.
HttpRequest prune_request(const std::string& query) { return HttpRequest("POST", "/v1.52/build/prune?" + query); }

// The filters parameter carries URI-escaped JSON.
std::string filters(const std::string& json) { return "filters=" + uri_escape(json); }

TEST(BuildSupport, PruneOptions) {
    // 2023-11-14T22:13:20Z
    constexpr int64_t now = 1'700'000'000'000'000;
    // Durations such as 24h and 90m become whole seconds, 86400s and 5400s. A timestamp becomes
    // the seconds between it and now, rounded down, so 0.5s before now gives 0s, and a time in the
    // future also gives 0s. Byte counts are printed as megabytes with six decimals.
    struct {
        std::string query;
        std::string expected;  // the options, or the error message
        bool fails = false;
    } cases[] = {
        {"", ""},
        {"all=1&" + filters(R"({"until":["24h"]})") + "&max-used-space=1500000",
         " --all --keep-duration 86400s --keep-storage 1.500000"},
        {"all=false&" + filters(R"({"unused-for":["90m"]})"), " --keep-duration 5400s"},
        {filters(R"({"until":["1699999900"]})"), " --keep-duration 100s"},
        {filters(R"({"until":["2023-11-14T22:13:19.5Z"]})"), " --keep-duration 0s"},
        {filters(R"({"until":["1800000000"]})"), " --keep-duration 0s"},
        {filters(R"({"until":[]})"), ""},
        {filters(R"({"id":["abc"]})"), " --filter 'id~=abc'"},
        {filters(R"({"type":["regular"]})"), " --filter 'type==regular'"},
        {filters(R"({"label":["a=b"]})"), ""},
        {filters(R"({"type":["regular"],"inuse":[],"description":["it's"],"id":["x"],"label":["l"]})"),
         " --filter 'description==it'\\''s,id~=x,inuse,type==regular'"},
        {filters(R"({"shared":{"true":true},"private":["1"],"parent":["p"]})"),
         " --filter 'parent==p,private==1,shared==true'"},
        {"keep-storage=10", " --keep-storage-min 0.000010"},
        {"reserved-space=2000000&keep-storage=10", " --keep-storage-min 2.000000"},
        {"reserved-space=&keep-storage=10", " --keep-storage-min 0.000010"},
        {"reserved-space=0&keep-storage=10", ""},
        {"max-used-space=0&min-free-space=0x100000", " --free-storage 1.048576"},
        {"min-free-space=5000000&max-used-space=7&reserved-space=3&all=true&" + filters(R"({"id":["i"],"until":["1s"]})"),
         " --all --keep-duration 1s --filter 'id~=i' --keep-storage-min 0.000003 --keep-storage 0.000007"
         " --free-storage 5.000000"},
        // Errors, in the order the options are read.
        {filters(R"({"until":["24h"],"unused-for":["1h"]})"), "filters expect only one value", true},
        {filters(R"({"until":["1h","2h"]})"), "filters expect only one value", true},
        {filters(R"({"until":["10d"]})"), "\"until\" filter expects a duration (e.g., '24h') or a timestamp", true},
        {filters(R"({"until":["bad"],"zzz":["x"]})"),
         "\"until\" filter expects a duration (e.g., '24h') or a timestamp", true},
        {filters(R"({"zzz":["x"],"dangling":["true"],"label":["x"]})"), "invalid filter 'dangling'", true},
        {filters(R"({"id":["a","b"]})"), "filters expect only one value", true},
        {"reserved-space=abc", "reserved-space is in bytes and expects an integer, got abc", true},
        {"reserved-space=abc&keep-storage=10", "reserved-space is in bytes and expects an integer, got abc", true},
        {"keep-storage=-5", "keep-storage is in bytes and expects an integer, got -5", true},
        {"max-used-space=1.5", "max-used-space is in bytes and expects an integer, got 1.5", true},
        {"min-free-space=1GB", "min-free-space is in bytes and expects an integer, got 1GB", true},
    };
    // Filter keys come out sorted in one single-quoted --filter, id with ~= and the others with
    // ==. A key with an empty list appears as a bare name and labels are dropped. A quote inside a
    // value closes the quoting, is escaped and reopens it as '\''.
    for (auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto request = prune_request(c.query);
        // keep-storage sets --keep-storage-min only when reserved-space is missing or empty. A
        // reserved-space of 0 drops the option, and a max-used-space of 0 likewise adds nothing.
        if (!c.fails) {
            EXPECT_EQ(BuildSupport::prune_options(request, now), c.expected);
            continue;
        }
        // Failing rows must raise status 400 with exactly the listed message. The rows show that
        // doubled keys and until are checked before unknown keys, and that a key like zzz passes
        // while dangling is refused.
        try {
            BuildSupport::prune_options(request, now);
            ADD_FAILURE() << "no error";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.what(), c.expected);
        }
    }
    // Durations count back from the real clock.
    EXPECT_EQ(BuildSupport::prune_options(prune_request(filters(R"({"until":["24h"]})"))), " --keep-duration 86400s");
}

TEST(BuildSupport, BytesOption) {
    // Accepted forms match strtoll with base 0: leading blanks and a sign are allowed, 0x means
    // hex, and a leading 0 means octal, so 08 fails. Trailing characters, negatives other than -0
    // and anything past INT64_MAX are refused with status 400. An empty value counts as absent.
    struct {
        std::string value;
        std::optional<int64_t> expected;
        bool fails = false;
    } cases[] = {
        {"", std::nullopt},
        {"0", 0},
        {"1500000", 1500000},
        {"  \t42", 42},
        {"+7", 7},
        {"-0", 0},
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"9223372036854775807", INT64_MAX},
        {"0x7fffffffffffffff", INT64_MAX},
        {"9223372036854775808", std::nullopt, true},
        {"99999999999999999999999", std::nullopt, true},
        {"-1", std::nullopt, true},
        {"-9223372036854775808", std::nullopt, true},
        {"42 ", std::nullopt, true},
        {"08", std::nullopt, true},
        {"0x", std::nullopt, true},
        {"0xg", std::nullopt, true},
        {"1.5", std::nullopt, true},
        {"1e6", std::nullopt, true},
        {"abc", std::nullopt, true},
        {" ", std::nullopt, true},
        {"+", std::nullopt, true},
        {"5 6", std::nullopt, true},
        {"--5", std::nullopt, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The value is escaped into the query so that it reaches bytes_option as written.
        auto request = prune_request("keep-storage=" + uri_escape(c.value));
        if (!c.fails) {
            EXPECT_EQ(BuildSupport::bytes_option(request, "keep-storage"), c.expected);
            continue;
        }
        try {
            BuildSupport::bytes_option(request, "keep-storage");
            ADD_FAILURE() << "no error";
        } catch (const DockerError& error) {
            EXPECT_EQ(error.status(), 400);
            EXPECT_EQ(error.what(), "keep-storage is in bytes and expects an integer, got " + c.value);
        }
    }
    EXPECT_EQ(BuildSupport::bytes_option(prune_request("other=1"), "keep-storage"), std::nullopt);
    // The last value counts.
    EXPECT_EQ(BuildSupport::bytes_option(prune_request("keep-storage=bad&keep-storage=3"), "keep-storage"), 3);
}

TEST(BuildSupport, Megabytes) {
    // The whole part is printed, then a point, then the remainder of dividing by 1000000 padded to
    // six digits, so 1048576 gives 1.048576. Even at INT64_MAX and INT64_MIN every digit is kept.
    struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.000000"},
        {1, "0.000001"},
        {10, "0.000010"},
        {999999, "0.999999"},
        {1000000, "1.000000"},
        {1500000, "1.500000"},
        {1048576, "1.048576"},
        {123456789012, "123456.789012"},
        {INT64_MAX, "9223372036854.775807"},
        {-1, "-0.000001"},
        {INT64_MIN, "-9223372036854.775808"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(BuildSupport::megabytes(c.bytes), c.text);
    }
}

// Feeds BuildKit output lines one by one and checks what each one shows.
void expect_log(ClassicBuildLog& log, const std::vector<std::pair<std::string, Lines>>& rows) {
    for (auto& [line, expected] : rows) {
        SCOPED_TRACE(line);
        EXPECT_EQ(log.lines(line), expected);
    }
}

TEST(ClassicBuildLog, SingleStage) {
    // Internal steps and their DONE, CACHED and resolve lines print nothing. A header [k/n]
    // KEYWORD announces the next instruction with that keyword. A timestamped output line prints
    // its text after one space, keeping any further indentation, and an empty text prints an empty
    // line.
    ClassicBuildLog log(BuildSupport::instructions(
        "FROM busybox\n"
        "RUN echo one \\\n"
        "    && echo two \\\n"
        "    && echo three\n"
        "COPY a.txt /a.txt\n"));
    ASSERT_EQ(log.instructions().size(), 3u);
    expect_log(log, {
        {"#0 building with \"default\" instance using docker driver", {}},
        {"#1 [internal] load build definition from Dockerfile", {}},
        {"#1 transferring dockerfile: 123B done", {}},
        {"#1 DONE 0.0s", {}},
        {"#2 [internal] load metadata for docker.io/library/busybox:latest", {}},
        {"#2 DONE 0.4s", {}},
        {"#3 [1/3] FROM docker.io/library/busybox:latest@sha256:3fbc632167424a6d997e74f52b878d7cc478225cffac6bc977eedfe51c7f4e79",
         {"Step 1/3 : FROM busybox"}},
        {"#3 resolve docker.io/library/busybox:latest@sha256:3fbc 0.0s done", {}},
        {"#3 CACHED", {}},
        {"#4 [2/3] RUN echo one && echo two && echo three", {"Step 2/3 : RUN echo one && echo two && echo three"}},
        {"#4 0.215 one", {"one"}},
        {"#4 0.216   indented output", {"  indented output"}},
        {"#4 0.217", {""}},
        {"#4 0.218 ", {""}},
        {"#4 DONE 0.3s", {}},
        {"#5 [3/3] COPY a.txt /a.txt", {"Step 3/3 : COPY a.txt /a.txt"}},
        {"#5 DONE 0.1s", {}},
        {"#6 exporting to docker image format", {}},
        {"#6 exporting layers 0.1s done", {}},
    });
    // Every instruction has been announced, so rest has nothing left.
    EXPECT_EQ(log.rest(), Lines{});
}

TEST(ClassicBuildLog, StagesThatInterleave) {
    ClassicBuildLog log(BuildSupport::instructions(
        "FROM golang:1.22 AS build\n"
        "WORKDIR /src\n"
        "RUN go build -o /app .\n"
        "FROM busybox\n"
        "COPY --from=build /app /app\n"
        "CMD [\"/app\"]\n"));
    expect_log(log, {
        {"#4 [build 1/3] FROM docker.io/library/golang:1.22@sha256:aaaa", {"Step 1/6 : FROM golang:1.22 AS build"}},
        // The second stage's base starts next: every step before it is announced on the way.
        {"#5 [stage-1 1/2] FROM docker.io/library/busybox:latest@sha256:bbbb",
         {"Step 2/6 : WORKDIR /src", "Step 3/6 : RUN go build -o /app .", "Step 4/6 : FROM busybox"}},
        {"#6 [build 2/3] WORKDIR /src", {}},
        {"#7 [build 3/3] RUN go build -o /app .", {}},
        {"#7 1.503 compiled", {"compiled"}},
        {"#7 DONE 1.6s", {}},
        {"#8 [stage-1 2/2] COPY --from=build /app /app", {"Step 5/6 : COPY --from=build /app /app"}},
    });
    // rest returns the steps that were never announced, and only once, which is why a second call
    // returns nothing.
    EXPECT_EQ(log.rest(), Lines{"Step 6/6 : CMD [\"/app\"]"});
    EXPECT_EQ(log.rest(), Lines{});
}

TEST(ClassicBuildLog, RepeatedHeaderAnnouncesNothing) {
    // BuildKit prints a step's header again when its output resumes after another step's.
    ClassicBuildLog log({"FROM busybox", "RUN sleep 1; echo a", "RUN echo b"});
    // The first header also announces step 1, because the FROM header never appeared. Its repeat
    // and the #5 ... continuation add nothing.
    expect_log(log, {
        {"#5 [2/3] RUN sleep 1; echo a", {"Step 1/3 : FROM busybox", "Step 2/3 : RUN sleep 1; echo a"}},
        {"#5 ...", {}},
        {"#5 [2/3] RUN sleep 1; echo a", {}},
        {"#5 1.012 a", {"a"}},
        {"#6 [3/3] RUN echo b", {"Step 3/3 : RUN echo b"}},
    });
}

TEST(ClassicBuildLog, ErrorsAndNoise) {
    // Keywords match regardless of case, and a blank before the counter is allowed. Counters such
    // as stage-12/2, 2/2x, 2/2 followed by a blank, or a missing closing bracket announce nothing.
    // Under an announced step, a time stamp written like .5 or -1.5e+3 is dropped, and an ERROR
    // line is shown whole.
    ClassicBuildLog log({"from busybox", "run exit 3"});
    expect_log(log, {
        {"", {}},
        {"#", {}},
        {"#5", {}},
        {"ERROR: failed to solve: process \"/bin/sh -c exit 3\" did not complete successfully: exit code: 3", {}},
        {"------", {}},
        {" > [2/2] RUN exit 3:", {}},
        {"#3 [2/2] ADD x /x", {}},              // no instruction has that keyword
        {"#3 [stage-12/2] RUN exit 3", {}},     // not a step counter
        {"#3 [a 2/2x] RUN exit 3", {}},
        {"#3 [2/2 ] RUN exit 3", {}},
        {"#3 [2/2 RUN exit 3", {}},
        {"#3 DONE 0.0s", {}},
        {"#3 0x10 not a time stamp", {}},
        {"#3 1e 2", {}},
        {"#4 [ 1/2] FROM docker.io/library/busybox", {"Step 1/2 : from busybox"}},  // keywords ignore case
        {"#5 [2/2] run exit 3", {"Step 2/2 : run exit 3"}},
        {"#5 .5 ERROR looks like output", {"ERROR looks like output"}},
        {"#5 -1.5e+3 signed", {"signed"}},
        {"#5 ERROR: process \"/bin/sh -c exit 3\" did not complete successfully: exit code: 3",
         {"ERROR: process \"/bin/sh -c exit 3\" did not complete successfully: exit code: 3"}},
    });
    EXPECT_EQ(log.rest(), Lines{});
}

TEST(ClassicBuildLog, RestAfterAFailure) {
    // The build stops at step 2, and rest then supplies the step it never reached.
    ClassicBuildLog log({"FROM busybox", "RUN false", "CMD x"});
    EXPECT_EQ(log.lines("#4 [2/3] RUN false"), (Lines{"Step 1/3 : FROM busybox", "Step 2/3 : RUN false"}));
    EXPECT_EQ(log.rest(), Lines{"Step 3/3 : CMD x"});

    // With no instructions, a header announces nothing and rest is empty.
    ClassicBuildLog empty({});
    EXPECT_EQ(empty.lines("#1 [1/1] FROM busybox"), Lines{});
    EXPECT_EQ(empty.rest(), Lines{});
}

}  // namespace
}  // namespace Torka::Containers
