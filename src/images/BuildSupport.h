#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Torka::Containers {

class HttpRequest;

// The pure text work of classic image builds: reading a Dockerfile into instructions, the
// base images it names, the paths and options handed to buildctl, the options of a build
// cache prune and the answer of a failed build. Nothing here touches the VM or the store.
namespace BuildSupport {

// The architectures a build platform may name.
extern const std::array<std::string_view, 7> ARCHITECTURES;

// process "(.*)" did not complete successfully: exit code: (\d+) -- BuildKit's words for a
// RUN step whose command failed. Compiled once, shared by every thread. libstdc++ matches
// by recursion, so apply it to short texts only; failure() matches the same by hand.
const std::regex& failed_run();
// <<-?["']?([A-Za-z0-9_]+)["']? -- a heredoc marker and its word. Compiled once, shared.
// heredoc_words() finds the same markers by hand, for texts of any length.
const std::regex& heredoc();

// The words of every heredoc marker in an instruction, left to right, as repeated searches
// with heredoc() would find them (each search goes on after the previous match).
std::vector<std::string> heredoc_words(std::string_view instruction);

// Path text helpers; trailing slashes are ignored.
//   last_path_component("/tmp/a/") == "a", ("/") == "/", ("") == ""
//   deleting_last_path_component("a/b") == "a", ("a") == "", ("/x") == "/", ("/") == "/"
std::string last_path_component(std::string_view path);
std::string deleting_last_path_component(std::string_view path);

// The most bytes of a Dockerfile the engine reads: 4 MiB, far above any real Dockerfile, so
// that a client can't make the engine hold an unbounded text. The caller fails the build
// when the Dockerfile is longer; instructions() takes whatever it is given.
inline constexpr size_t DOCKERFILE_LIMIT = 4 * 1024 * 1024;

// The Dockerfile's instructions as single lines. Leading UTF-8 byte order marks are removed;
// lines are stripped; empty lines and lines starting with "#" are skipped (inside a
// continuation too, as the Dockerfile parser does); a line ending in a backslash continues
// on the next one (the parts joined by one space); the bodies of the heredocs an instruction
// opens are skipped up to the line that equals each marker's word. A continuation still
// open at the end is the last instruction.
//   "FROM a\nRUN x \\\n  && y\n# note\n" -> {"FROM a", "RUN x && y"}
std::vector<std::string> instructions(std::string_view text);

// The base images that the FROM instructions name, as written, in order, each once. Words
// starting with "--" are options and dropped; the word after AS (any case) names a stage,
// remembered lower-cased, and a later FROM naming a stage is skipped, as are "scratch" and
// anything holding "$" (a build argument BuildKit expands). The caller checks the names and
// looks them up in the store.
std::vector<std::string> from_images(const std::vector<std::string>& instructions);

// The "dockerfile" query value as a path inside the build context: "" gives "Dockerfile";
// "." parts, a leading "./" and repeated slashes are dropped, and a ".." that stays inside
// the context is resolved ("a/../Dockerfile" is "Dockerfile"). None when the path is
// absolute, a ".." would leave the context, it names the context itself, or holds a NUL.
std::optional<std::string> dockerfile_in_context(std::string_view dockerfile);

// What a failed build answers, and the status the client exits with.
struct Failure {
    std::string message;
    int code = 1;
};
// The message is `last_line` without a leading "error: ", or "The build failed (status
// %d)." when there is no last line (or it is empty). When it holds BuildKit's failed_run()
// words it becomes "The command '%s' returned a non-zero code: %s" and `code` is that exit
// code (1 when it doesn't fit an int); otherwise `code` is 1.
Failure failure(const std::optional<std::string>& last_line, int status);

// The "name=address" entries of buildctl's add-hosts option from the "extrahosts" query
// values, each a comma-separated list of "name:address" split at the first colon (so an
// IPv6 address keeps its colons; brackets around an address are dropped). The address
// "host-gateway" becomes `gateway`. Entries without a colon, with an empty side or a name
// holding "=" are skipped; blanks around either side are dropped.
std::vector<std::string> extra_hosts(const std::vector<std::string>& values, const std::string& gateway);

// The option text appended to the BuildKit prune command (each option after one blank),
// from the request's "all" flag, its filters and its byte counts. Raises DockerError 400
// for an unknown filter, a filter with more than one value, an "until"/"unused-for" that is
// neither a time nor a duration, or a bad byte count.
//   all=1, until=24h, max-used-space=1500000 -> " --all --keep-duration 86400s --keep-storage 1.500000"
std::string prune_options(const HttpRequest& request);
// The same, with "until" durations counted back from `now_us` (wall-clock microseconds).
std::string prune_options(const HttpRequest& request, int64_t now_us);

// The non-negative byte count in the query value `name`; none when it is missing or empty.
// The whole text must read as a 64-bit integer in C notation (leading blanks, a sign,
// "0x" hexadecimal and "0" octal prefixes) without overflow. Raises DockerError 400 "%s is
// in bytes and expects an integer, got %s" otherwise.
std::optional<int64_t> bytes_option(const HttpRequest& request, const std::string& name);

// bytes / 1000000 with exactly six digits after a ".", computed exactly (no locale, no
// floating point): 1500000 -> "1.500000", 10 -> "0.000010", -1 -> "-0.000001".
std::string megabytes(int64_t bytes);

}  // namespace BuildSupport

// Turns BuildKit's plain progress output into the lines the classic builder shows: a
// "Step N/M : instruction" line when a step starts, the output of the steps, and ERROR
// lines. Steps are announced in Dockerfile order, each once: when BuildKit starts a step,
// every instruction up to the next one with that step's keyword is announced, so steps
// BuildKit runs out of order or skips (another stage, a cached step) still show up.
//
//   #5 [2/3] RUN echo hi      -> "Step 1/3 : FROM busybox", "Step 2/3 : RUN echo hi"
//   #5 0.123 hi               -> "hi"
//   #9 ERROR: process ...     -> "ERROR: process ..."
//   #5 DONE 0.2s, ERROR: ...  -> nothing
class ClassicBuildLog {
public:
    explicit ClassicBuildLog(std::vector<std::string> instructions);

    // The lines to show for one output line (both without their "\n").
    std::vector<std::string> lines(std::string_view line);
    // "Step N/M : ..." for every instruction not yet announced.
    std::vector<std::string> rest();

    const std::vector<std::string>& instructions() const { return instructions_; }

private:
    std::string step(size_t index) const;
    // Announces the instructions from next_ up to and including the next one whose keyword
    // is `keyword`; nothing when none has it.
    std::vector<std::string> announce(const std::string& keyword);

    // BuildKit prints a step's header line again when its output resumes after another
    // step's; only the first header of a vertex announces anything. Past this many vertices
    // no more are remembered.
    static constexpr size_t VERTEX_LIMIT = 4096;

    std::vector<std::string> instructions_;
    std::vector<std::string> keywords_;   // each instruction's first word, upper-cased
    size_t next_ = 0;                     // the first instruction not yet announced
    std::unordered_set<std::string> started_vertices_;
};

}  // namespace Torka::Containers
