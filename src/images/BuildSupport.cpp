/*
 * Turns Dockerfile text and BuildKit output into what the classic build API reports, and request
 * options into command-line text for the build tool in the VM. `instructions` joins continued
 * lines and skips comments and heredoc bodies; `from_images` picks the base images out of its
 * result. `failure` makes a classic message and exit code out of BuildKit's last line.
 * `extra_hosts` and `prune_options` rewrite request values as arguments. ClassicBuildLog is fed
 * BuildKit progress lines one at a time and keeps a cursor into the instruction list, so each
 * "Step i/n : ..." line is printed once and in order.
 */
#include "images/BuildSupport.h"

#include "base/DockerError.h"
#include "base/DockerObjects.h"
#include "base/Text.h"
#include "base/Time.h"
#include "http/HttpRequest.h"
#include "vm/ContainerAgent.h"

#include <algorithm>
#include <climits>

namespace Torka::Containers {

namespace {

// The six ASCII blanks that isspace knows in the C locale, fixed here so that no locale setting
// changes them.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

// Returns a view into the same buffer, so the text it came from must outlive the result.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view first_word(std::string_view text) {
    text = trimmed(text);
    size_t end = 0;
    while (end < text.size() && !is_blank(text[end])) end++;
    return text.substr(0, end);
}

std::string uppercase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return uppercase(a) == uppercase(b); }

// The command and exit code text that failed_run() would capture in `text`, found without
// recursion. The regex's first match starts at the leftmost "process \"" that can match; its
// greedy "(.*)" stops at no line break, so the command runs up to the last suffix before the
// line's end that is followed by a digit, and the code takes every digit after it.
std::optional<std::pair<std::string, std::string>> failed_run_match(std::string_view text) {
    constexpr std::string_view prefix = "process \"";
    constexpr std::string_view suffix = "\" did not complete successfully: exit code: ";
    size_t p = text.find(prefix);
    while (p != std::string_view::npos) {
        size_t start = p + prefix.size();
        size_t line_end = text.find_first_of("\r\n", start);
        if (line_end == std::string_view::npos) line_end = text.size();
        // The last usable suffix before line_end serves every prefix of this line that
        // starts before it, so each line is searched backwards once.
        size_t q = text.rfind(suffix, line_end);
        while (q != std::string_view::npos && q >= start) {
            size_t digits = q + suffix.size();
            if (digits < text.size() && is_digit(text[digits])) {
                size_t end = digits;
                while (end < text.size() && is_digit(text[end])) end++;
                return std::make_pair(std::string(text.substr(start, q - start)),
                                      std::string(text.substr(digits, end - digits)));
            }
            // rfind with q - 1 would wrap around when q is 0, so the search stops here.
            if (q == 0) break;
            q = text.rfind(suffix, q - 1);
        }
        // The next "process \"" is looked for only after this line's break, because every start on
        // this line was already served by the backwards search.
        if (line_end >= text.size()) break;
        p = text.find(prefix, line_end + 1);
    }
    return std::nullopt;
}

// A BuildKit time stamp: a decimal number, nothing around it.
bool is_decimal_number(std::string_view word) {
    size_t i = 0;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) i++;
    size_t digits = 0;
    while (i < word.size() && is_digit(word[i])) i++, digits++;
    if (i < word.size() && word[i] == '.') {
        i++;
        while (i < word.size() && is_digit(word[i])) i++, digits++;
    }
    if (digits == 0) return false;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        i++;
        if (i < word.size() && (word[i] == '+' || word[i] == '-')) i++;
        size_t exponent = 0;
        while (i < word.size() && is_digit(word[i])) i++, exponent++;
        if (exponent == 0) return false;
    }
    return i == word.size();
}

// "2/5" or "build 2/5" (a step counter at the end, alone or after white space).
bool is_step_counter(std::string_view text) {
    size_t end = text.size();
    size_t i = end;
    while (i > 0 && is_digit(text[i - 1])) i--;
    if (i == end || i == 0 || text[i - 1] != '/') return false;
    size_t slash = i - 1;
    i = slash;
    while (i > 0 && is_digit(text[i - 1])) i--;
    if (i == slash) return false;
    return i == 0 || is_blank(text[i - 1]);
}

// Whole 64-bit integer in C notation, as strtoll with base 0 reads it when it must use the
// whole text. Written out so no locale can change what counts as a blank.
std::optional<int64_t> c_integer(std::string_view text) {
    // Examples: "0x1F" gives 31, "010" gives 8, " -9223372036854775808" gives INT64_MIN, "12a" and
    // "" give nothing.
    size_t i = 0;
    while (i < text.size() && is_blank(text[i])) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned base = 10;
    auto hex_value = [](char c) -> int {
        if (is_digit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The hex prefix counts only when a hex digit follows, as strtoll reads it: "0x" alone is read
    // as octal "0" with "x" left over, so the whole-text check below rejects it.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_value(text[i + 2]) >= 0) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '0') {
        base = 8;
    }
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size(); i++, digits++) {
        int digit = hex_value(text[i]);
        if (digit < 0 || unsigned(digit) >= base) break;
        // This holds exactly when value * base + digit would pass limit, so the check never
        // overflows; the limit is one higher for negatives so that INT64_MIN fits.
        if (value > (limit - unsigned(digit)) / base) return std::nullopt;
        value = value * base + unsigned(digit);
    }
    if (digits == 0 || i != text.size()) return std::nullopt;
    if (!negative) return int64_t(value);
    // 2^63 has no positive int64, so it is returned directly rather than negated.
    return value == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(value);
}

}  // namespace

namespace BuildSupport {

const std::array<std::string_view, 7> ARCHITECTURES = {"arm64", "amd64", "arm", "386", "riscv64", "ppc64le", "s390x"};

const std::regex& failed_run() {
    static const std::regex pattern(R"re(process "(.*)" did not complete successfully: exit code: (\d+))re");
    return pattern;
}

const std::regex& heredoc() {
    static const std::regex pattern(R"re(<<-?["']?([A-Za-z0-9_]+)["']?)re");
    return pattern;
}

// The same words the heredoc regex finds, in order: "COPY <<-'A' <<B /x" gives "A" and "B". Each
// quote is taken on its own, so mismatched quotes are accepted as the regex accepts them.
std::vector<std::string> heredoc_words(std::string_view instruction) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i + 1 < instruction.size()) {
        if (instruction[i] != '<' || instruction[i + 1] != '<') {
            i++;
            continue;
        }
        // "-" and a quote are optional, but neither can start a word, so taking each when it
        // is there is the only way the pattern can go on.
        size_t j = i + 2;
        if (j < instruction.size() && instruction[j] == '-') j++;
        if (j < instruction.size() && is_quote(instruction[j])) j++;
        size_t start = j;
        while (j < instruction.size() && is_word(instruction[j])) j++;
        // No word after "<<" (as in "<<<" or "<< x"): moving on by one lets a "<<" that starts one
        // character later still count.
        if (j == start) {
            i++;
            continue;
        }
        words.emplace_back(instruction.substr(start, j - start));
        if (j < instruction.size() && is_quote(instruction[j])) j++;
        i = j;
    }
    return words;
}

// "/a/b//" gives "b", "b" gives "b", "///" gives "/" and "" gives "".
std::string last_path_component(std::string_view path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') end--;
    if (end == 0) return path.empty() ? "" : "/";
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end - start));
}

// "/a/b" gives "/a", "a//b" gives "a", "/b" gives "/", and "b" and "" give "".
std::string deleting_last_path_component(std::string_view path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') end--;
    if (end == 0) return path.empty() ? "" : "/";
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) return "";
    // The slashes between the folder and the last component go too, but not a leading one.
    while (slash > 0 && path[slash - 1] == '/') slash--;
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::vector<std::string> instructions(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());

    std::vector<std::string> result;
    std::string pending;                  // the continued text so far, each part followed by " "
    bool continuing = false;
    std::vector<std::string> terminators;  // heredoc words whose bodies are still being skipped
    size_t next_terminator = 0;

    auto finish = [&](std::string instruction) {
        auto words = heredoc_words(instruction);
        result.push_back(std::move(instruction));
        terminators = std::move(words);
        next_terminator = 0;
    };

    size_t position = 0;
    while (position < text.size()) {
        size_t newline = text.find('\n', position);
        size_t end = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = trimmed(text.substr(position, end - position));
        position = end + 1;

        // Heredoc bodies are skipped until each terminator has been matched in turn; lines are
        // trimmed, so an indented terminator (the "<<-" form) matches too.
        if (next_terminator < terminators.size()) {
            if (line == terminators[next_terminator]) next_terminator++;
            continue;
        }
        // Blank and comment lines are dropped even inside a continuation, so they don't end it:
        // "RUN a \", "# note", "b" gives "RUN a b".
        if (line.empty() || line.front() == '#') continue;
        if (line.back() == '\\') {
            std::string_view part = trimmed(line.substr(0, line.size() - 1));
            if (!part.empty()) {
                pending.append(part);
                pending.push_back(' ');
            }
            continuing = true;
            continue;
        }
        pending.append(line);
        finish(std::move(pending));
        pending.clear();
        continuing = false;
    }
    // A text that ends on a continued line still yields its joined parts, with the trailing space
    // trimmed.
    if (continuing) {
        std::string_view last = trimmed(pending);
        if (!last.empty()) finish(std::string(last));
    }
    return result;
}

// "FROM --platform=x node AS build" adds "node" and names the stage "build", so a later "FROM
// build" is skipped. Stage names and "scratch" are compared without case, duplicate images with
// case. An image with "$" is skipped because it needs build arguments. Images keep the order of
// their first appearance.
std::vector<std::string> from_images(const std::vector<std::string>& instructions) {
    std::vector<std::string> images;
    std::unordered_set<std::string> stages;
    for (auto& instruction : instructions) {
        auto words = split_words(instruction);
        if (words.empty() || !equals_ignoring_case(words[0], "FROM")) continue;
        std::vector<std::string> arguments;
        for (size_t i = 1; i < words.size(); i++)
            if (words[i].rfind("--", 0) != 0) arguments.push_back(words[i]);
        if (arguments.empty()) continue;
        const std::string& image = arguments[0];
        std::string lowered = lowercase(image);
        bool skipped = stages.count(lowered) || lowered == "scratch" || image.find('$') != std::string::npos ||
                       std::find(images.begin(), images.end(), image) != images.end();
        if (!skipped) images.push_back(image);
        // A stage's name counts from the next FROM on: "FROM base AS base" still names an image.
        if (arguments.size() >= 3 && equals_ignoring_case(arguments[1], "AS")) stages.insert(lowercase(arguments[2]));
    }
    return images;
}

// Resolves the path inside the context: "a/./b/../Dockerfile" gives "a/Dockerfile". Absolute
// paths, paths with a NUL byte, paths that climb above the context ("../x") and paths that end up
// empty ("a/..") give nothing.
std::optional<std::string> dockerfile_in_context(std::string_view dockerfile) {
    if (dockerfile.empty()) return "Dockerfile";
    if (dockerfile.front() == '/' || dockerfile.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    size_t position = 0;
    // Using <= lets the part after a final slash be visited; it is empty, so it is skipped.
    while (position <= dockerfile.size()) {
        size_t slash = dockerfile.find('/', position);
        size_t end = slash == std::string_view::npos ? dockerfile.size() : slash;
        std::string_view part = dockerfile.substr(position, end - position);
        position = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    std::string result;
    for (auto part : parts) {
        if (!result.empty()) result.push_back('/');
        result.append(part);
    }
    return result;
}

// Example: "error: process \"make\" did not complete successfully: exit code: 2" gives "The
// command 'make' returned a non-zero code: 2" with code 2. A line that doesn't match is passed on
// as it stands, with code 1.
Failure failure(const std::optional<std::string>& last_line, int status) {
    if (!last_line || last_line->empty()) return {"The build failed (status " + std::to_string(status) + ").", 1};
    std::string_view message = *last_line;
    constexpr std::string_view error_prefix = "error: ";
    if (message.substr(0, error_prefix.size()) == error_prefix) message.remove_prefix(error_prefix.size());
    auto run = failed_run_match(message);
    if (!run) return {std::string(message), 1};
    Failure result{"The command '" + run->first + "' returned a non-zero code: " + run->second, 1};
    int code = 0;
    for (char c : run->second) {
        // An exit code too large for int leaves the code at 1, though the message still shows the
        // digits.
        if (code > (INT_MAX - (c - '0')) / 10) return result;
        code = code * 10 + (c - '0');
    }
    result.code = code;
    return result;
}

std::vector<std::string> extra_hosts(const std::vector<std::string>& values, const std::string& gateway) {
    std::vector<std::string> entries;
    for (auto& value : values) {
        for (auto& entry : split(value, ',')) {
            auto colon = entry.find(':');
            if (colon == std::string::npos) continue;
            std::string_view name = trimmed(std::string_view(entry).substr(0, colon));
            std::string_view address = trimmed(std::string_view(entry).substr(colon + 1));
            if (address.size() > 2 && address.front() == '[' && address.back() == ']')
                address = address.substr(1, address.size() - 2);
            if (name.empty() || address.empty() || name.find('=') != std::string_view::npos) continue;
            entries.push_back(std::string(name) + "=" + (address == "host-gateway" ? gateway : std::string(address)));
        }
    }
    return entries;
}

// An absent or empty value gives nothing; a value that isn't a whole non-negative integer in C
// notation is a 400 error that names the option.
std::optional<int64_t> bytes_option(const HttpRequest& request, const std::string& name) {
    auto text = request.value(name);
    if (!text || text->empty()) return std::nullopt;
    auto value = c_integer(*text);
    if (!value || *value < 0)
        throw DockerError(DockerError::BAD_REQUEST, name + " is in bytes and expects an integer, got " + *text);
    return value;
}

// Six decimal places: 1500000 gives "1.500000" and 5 gives "0.000005". The size is taken as
// unsigned before negating, so INT64_MIN doesn't overflow.
std::string megabytes(int64_t bytes) {
    uint64_t magnitude = bytes < 0 ? uint64_t(0) - uint64_t(bytes) : uint64_t(bytes);
    std::string fraction = std::to_string(magnitude % 1000000);
    return (bytes < 0 ? "-" : "") + std::to_string(magnitude / 1000000) + "." +
           std::string(6 - fraction.size(), '0') + fraction;
}

std::string prune_options(const HttpRequest& request) { return prune_options(request, real_time_us()); }

std::string prune_options(const HttpRequest& request, int64_t now_us) {
    std::string options;
    if (request.flag("all")) options += " --all";

    // Label filters are dropped, and "until" and "unused-for" are pooled into one value that may
    // be given only once.
    Filters filters = request.filters();
    filters.erase("label");
    std::vector<std::string> until;
    for (const char* name : {"until", "unused-for"}) {
        auto found = filters.find(name);
        if (found == filters.end()) continue;
        until.insert(until.end(), found->second.begin(), found->second.end());
        filters.erase(found);
    }
    if (until.size() > 1) throw DockerError(DockerError::BAD_REQUEST, "filters expect only one value");
    if (until.size() == 1) {
        auto limit = DockerTime::cutoff(until[0], now_us);
        if (!limit)
            throw DockerError(DockerError::BAD_REQUEST,
                              "\"until\" filter expects a duration (e.g., '24h') or a timestamp");
        // The cutoff is turned into an age in whole seconds: a cutoff 24h back gives
        // "--keep-duration 86400s", and a cutoff in the future is clamped to 0s.
        options += " --keep-duration " + std::to_string(std::max<int64_t>(0, (now_us - *limit) / 1000000)) + "s";
    }

    static const std::vector<std::string> known = {"description", "id", "inuse", "parent", "private", "shared", "type"};
    check_filters(filters, known);
    std::vector<std::string> pieces;
    for (auto& name : known) {
        auto found = filters.find(name);
        if (found == filters.end()) continue;
        auto& values = found->second;
        if (values.size() > 1) throw DockerError(DockerError::BAD_REQUEST, "filters expect only one value");
        // A filter with no value goes through as its bare name. "id" matches by "~=" and the rest
        // by "==", so type=regular gives "type==regular"; every piece is joined by commas and
        // quoted once.
        if (values.empty())
            pieces.push_back(name);
        else
            pieces.push_back(name + (name == "id" ? "~=" : "==") + values[0]);
    }
    if (!pieces.empty()) options += " --filter " + ContainerAgent::quote(join(pieces, ","));

    // "reserved-space" wins over "keep-storage" when both are given; zero sizes add no option.
    auto reserved = bytes_option(request, "reserved-space");
    if (!reserved) reserved = bytes_option(request, "keep-storage");
    if (reserved && *reserved > 0) options += " --keep-storage-min " + megabytes(*reserved);
    auto max_used = bytes_option(request, "max-used-space");
    if (max_used && *max_used > 0) options += " --keep-storage " + megabytes(*max_used);
    auto min_free = bytes_option(request, "min-free-space");
    if (min_free && *min_free > 0) options += " --free-storage " + megabytes(*min_free);
    return options;
}

}  // namespace BuildSupport

// keywords_ runs parallel to instructions_: the uppercased first word of each instruction, for
// example "RUN".
ClassicBuildLog::ClassicBuildLog(std::vector<std::string> instructions) : instructions_(std::move(instructions)) {
    keywords_.reserve(instructions_.size());
    for (auto& instruction : instructions_) keywords_.push_back(uppercase(first_word(instruction)));
}

// For index 1 of five instructions this gives "Step 2/5 : " followed by that instruction's text.
std::string ClassicBuildLog::step(size_t index) const {
    return "Step " + std::to_string(index + 1) + "/" + std::to_string(instructions_.size()) + " : " +
           instructions_[index];
}

// Looks for the keyword from the cursor onward and prints every step up to and including the
// match, so instructions BuildKit shows no vertex for (ARG, for example) still get their line.
// With FROM, ARG, RUN and the cursor at 0, "RUN" gives steps 1 to 3. A keyword that isn't found
// prints nothing and leaves the cursor where it is.
std::vector<std::string> ClassicBuildLog::announce(const std::string& keyword) {
    std::vector<std::string> result;
    auto found = std::find(keywords_.begin() + static_cast<std::ptrdiff_t>(next_), keywords_.end(), keyword);
    if (found == keywords_.end()) return result;
    size_t last = static_cast<size_t>(found - keywords_.begin());
    for (; next_ <= last; next_++) result.push_back(step(next_));
    return result;
}

// "#5 [2/3] RUN make" announces RUN once per vertex. "#5 0.512 compiling" gives "compiling", "#5
// 0.512" gives an empty line, and "#5 ERROR: ..." is passed on whole. Anything else gives nothing.
std::vector<std::string> ClassicBuildLog::lines(std::string_view line) {
    if (line.empty() || line.front() != '#') return {};
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    std::string_view vertex = line.substr(1, space - 1);
    std::string_view text = line.substr(space + 1);

    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close != std::string_view::npos && is_step_counter(text.substr(1, close - 1))) {
            if (started_vertices_.count(std::string(vertex))) return {};
            // Once VERTEX_LIMIT vertices are held, new ones are no longer remembered; a repeated
            // one can then call announce again, but since the cursor only moves forward, no step
            // is printed twice.
            if (started_vertices_.size() < VERTEX_LIMIT) started_vertices_.emplace(vertex);
            return announce(uppercase(first_word(text.substr(close + 1))));
        }
    }

    size_t word_end = text.find(' ');
    std::string_view word = text.substr(0, word_end);
    if (is_decimal_number(word))
        return {word_end == std::string_view::npos ? std::string() : std::string(text.substr(word_end + 1))};
    if (text.substr(0, 5) == "ERROR") return {std::string(text)};
    return {};
}

// Prints the steps no progress line reached, so the log always ends with all n steps.
std::vector<std::string> ClassicBuildLog::rest() {
    std::vector<std::string> result;
    for (; next_ < instructions_.size(); next_++) result.push_back(step(next_));
    return result;
}

}  // namespace Torka::Containers
