// AgentProtocol.cpp
#include "AgentProtocol.h"

#include <arpa/inet.h>
#include <sys/wait.h>

#include <vector>

namespace Torka::Containers {
namespace {

constexpr int MAX_TERMINAL_SIZE = 65535;  // struct winsize holds unsigned shorts

// Splits at single spaces. Empty pieces are kept, so a doubled space or a
// trailing space shows up as an empty piece that the callers refuse.
std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        // Example: "a  b" gives "a", "", "b". An empty text gives one empty piece, so an empty
        // rest still counts as one word.
        size_t space = text.find(' ', start);
        if (space == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
}

// A decimal number of at most 10 digits, no sign, within [low, high].
std::optional<long long> decimal(std::string_view text, long long low, long long high) {
    // Ten digits keep the value below 10^10, well inside long long, before the range check.
    if (text.empty() || text.size() > 10) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Leading zeros pass: "007" is 7.
    if (value < low || value > high) return std::nullopt;
    return value;
}

// A terminal dimension: at least 1; sizes beyond what a terminal holds are
// cut to the largest one instead of failing the request.
std::optional<int> terminal_size(std::string_view text) {
    // Example: "70000" gives 65535 and "0" fails; eleven or more digits fail in decimal rather
    // than being cut.
    auto value = decimal(text, 1, 2147483647LL);
    if (!value) return std::nullopt;
    return static_cast<int>(*value > MAX_TERMINAL_SIZE ? MAX_TERMINAL_SIZE : *value);
}

// Container ids become crun arguments: they must not read as options.
bool valid_container_id(std::string_view id) {
    // The first byte must be a letter or digit, so an id can never begin with '-'. Example: "-rm"
    // is refused, "a-b.c" accepted.
    if (id.empty() || id.size() > 255) return false;
    for (size_t i = 0; i < id.size(); i++) {
        char c = id[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) continue;
        if (i > 0 && (c == '_' || c == '.' || c == '-')) continue;
        return false;
    }
    return true;
}

bool valid_word(std::string_view word) {
    // Between 1 and 255 bytes of printable ASCII with no space and no DEL, so a name is always one
    // word.
    if (word.empty() || word.size() > 255) return false;
    for (unsigned char c : word)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

bool absolute_path(std::string_view path) {
    // Only the first byte and NUL bytes are looked at; the components of the path are not.
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string_view::npos;
}

// A literal IPv4 or IPv6 address; "localhost" means the IPv4 loopback.
std::optional<std::string> ip_literal(std::string_view text) {
    // "localhost" is matched before the length check. An accepted address is returned as given;
    // inet_pton fills the buffer only to prove the text parses.
    if (text == "localhost") return std::string("127.0.0.1");
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string copy(text);
    unsigned char buffer[16];
    if (inet_pton(AF_INET, copy.c_str(), buffer) == 1) return copy;
    if (inet_pton(AF_INET6, copy.c_str(), buffer) == 1) return copy;
    return std::nullopt;
}

// Only parse_process sets `framed`, so other verbs fail with plain answers.
AgentParse failure(std::string message, bool framed = false) {
    AgentParse result;
    result.error = std::move(message);
    result.framed = framed;
    return result;
}

AgentParse success(AgentRequest request) {
    AgentParse result;
    result.request = std::move(request);
    return result;
}

AgentParse parse_process(AgentVerb verb, std::string_view verb_text, std::string_view rest) {
    bool is_run = verb == AgentVerb::RUN;
    // The usage text mentions "prepare" only for RUN, the one verb that strips it.
    std::string usage = std::string(verb_text) + " needs a container id, an encoded path and optionally \"tty ROWS COLUMNS\"" +
                        (is_run ? " and \"prepare STEPS\"" : "");
    auto words = split_spaces(rest);
    // RUN may end with "prepare <encoded steps>".
    std::optional<std::string_view> steps;
    // At least 4 words so that an id and a path remain before "prepare STEPS". Example: "c1 %2Fbin
    // prepare X" has 4 words; steps becomes "X" and 2 words are left. With tty, 7 words become 5.
    // EXEC never strips, so "prepare" there fails the count below.
    if (is_run && words.size() >= 4 && words[words.size() - 2] == "prepare") {
        steps = words.back();
        words.resize(words.size() - 2);
    }
    // After stripping, 2 words (id, path) or 5 (id, path, "tty", rows, columns) are accepted;
    // every failure is framed so the server answers with frames.
    if (words.size() != 2 && words.size() != 5) return failure(usage, true);
    AgentRequest request;
    request.verb = verb;
    if (!valid_container_id(words[0]))
        return failure("invalid container id " + printable(words[0], 80), true);
    request.name = std::string(words[0]);
    // decode_field already refuses NUL bytes; the decoded path must then start with '/'.
    auto path = decode_field(words[1]);
    if (!path || !absolute_path(*path))
        return failure("invalid path " + printable(words[1], 200) + ": it must be an absolute, percent-encoded path", true);
    request.path = std::move(*path);
    if (words.size() == 5) {
        if (words[2] != "tty") return failure(usage, true);
        auto rows = terminal_size(words[3]);
        auto columns = terminal_size(words[4]);
        if (!rows || !columns) return failure("invalid terminal size " + printable(words[3], 20) + " " + printable(words[4], 20), true);
        request.tty = true;
        request.rows = *rows;
        request.columns = *columns;
    }
    // The steps are only decoded here, not parsed; an empty steps word yields an empty
    // preparation.
    if (steps) {
        auto decoded = decode_field(*steps);
        if (!decoded) return failure("invalid preparation: it must be percent-encoded", true);
        request.preparation = std::move(*decoded);
    }
    return success(std::move(request));
}

// "[ADDRESS ]PORT" of PROXY and UDP.
std::optional<std::string> parse_endpoint(std::string_view rest, AgentRequest& request) {
    auto words = split_spaces(rest);
    // Returns a message on failure and none on success, having filled `request`.
    if (words.size() != 1 && words.size() != 2) return "expected [ADDRESS ]PORT";
    if (words.size() == 2) {
        auto address = ip_literal(words[0]);
        if (!address) return "invalid address " + printable(words[0], 80) + ": give a literal IPv4 or IPv6 address";
        request.address = *address;
    }
    auto port = decimal(words.back(), 1, 65535);
    if (!port) return "invalid port " + printable(words.back(), 20);
    request.port = static_cast<int>(*port);
    return std::nullopt;
}

}  // namespace

AgentParse parse_request_line(std::string_view line) {
    // The verb is everything up to the first space, or the whole line. "PING " has an empty rest
    // but has_rest is true, so it is refused.
    size_t space = line.find(' ');
    std::string_view verb = line.substr(0, space);
    bool has_rest = space != std::string_view::npos;
    std::string_view rest = has_rest ? line.substr(space + 1) : std::string_view();

    if (verb == "PING") {
        if (has_rest) return failure("PING takes no arguments");
        AgentRequest request;
        request.verb = AgentVerb::PING;
        return success(std::move(request));
    }
    // The rest is the command as given, spaces included; "SH " gives an empty command.
    if (verb == "SH") {
        if (!has_rest) return failure("SH needs a command");
        if (rest.find('\0') != std::string_view::npos) return failure("the command holds a NUL byte");
        AgentRequest request;
        request.verb = AgentVerb::SH;
        request.command = std::string(rest);
        return success(std::move(request));
    }
    if (verb == "RUN") return parse_process(AgentVerb::RUN, verb, rest);
    if (verb == "PREPARE") {
        // The steps must be one word: encoded spaces ("%20") pass, a literal space in the rest is
        // refused.
        auto steps = has_rest ? decode_field(rest) : std::nullopt;
        if (!steps || rest.find(' ') != std::string_view::npos) return failure("PREPARE needs the encoded steps");
        AgentRequest request;
        request.verb = AgentVerb::PREPARE;
        request.preparation = std::move(*steps);
        return success(std::move(request));
    }
    if (verb == "EXEC") return parse_process(AgentVerb::EXEC, verb, rest);
    if (verb == "RESIZE") {
        // An empty rest splits into one word, so it fails the count even without the has_rest
        // test.
        auto words = split_spaces(rest);
        if (!has_rest || words.size() != 3) return failure("RESIZE needs a process id, rows and columns");
        // Process ids start at 1.
        auto pid = decimal(words[0], 1, 2147483647LL);
        auto rows = terminal_size(words[1]);
        auto columns = terminal_size(words[2]);
        if (!pid || !rows || !columns) return failure("RESIZE needs a process id, rows and columns");
        AgentRequest request;
        request.verb = AgentVerb::RESIZE;
        request.pid = static_cast<int>(*pid);
        request.rows = *rows;
        request.columns = *columns;
        return success(std::move(request));
    }
    if (verb == "WRITE" || verb == "READ") {
        // Unlike RUN and EXEC the path is taken raw, not percent-decoded, so it may hold spaces;
        // "/" and any path ending in '/' are refused.
        if (!has_rest || !absolute_path(rest) || rest.back() == '/')
            return failure(std::string(verb) + " needs the absolute path of a file");
        AgentRequest request;
        request.verb = verb == "WRITE" ? AgentVerb::WRITE : AgentVerb::READ;
        request.path = std::string(rest);
        return success(std::move(request));
    }
    if (verb == "NET" || verb == "NETDEL") {
        if (!has_rest || !valid_word(rest)) return failure(std::string(verb) + " needs a name");
        AgentRequest request;
        request.verb = verb == "NET" ? AgentVerb::NET : AgentVerb::NETDEL;
        request.name = std::string(rest);
        return success(std::move(request));
    }
    if (verb == "PROXY") {
        // rest.empty() catches "PROXY " with nothing after the space.
        if (!has_rest || rest.empty()) return failure("PROXY needs [ADDRESS ]PORT or the absolute path of a Unix socket");
        AgentRequest request;
        request.verb = AgentVerb::PROXY;
        // A leading '/' picks a Unix socket; anything else is read as [ADDRESS ]PORT, and no IP
        // literal starts with '/'.
        if (rest[0] == '/') {
            for (unsigned char c : rest)
                if (c < 0x20 || c > 0x7E) return failure("PROXY: the socket path must hold only printable ASCII");
            // A Unix socket address holds at most 107 bytes and a NUL.
            if (rest.size() > 107) return failure("PROXY: the socket path is too long");
            request.path = std::string(rest);
            return success(std::move(request));
        }
        if (auto error = parse_endpoint(rest, request)) return failure("PROXY: " + *error);
        return success(std::move(request));
    }
    if (verb == "UDP") {
        AgentRequest request;
        request.verb = AgentVerb::UDP;
        if (!has_rest) return failure("UDP needs [ADDRESS ]PORT");
        if (auto error = parse_endpoint(rest, request)) return failure("UDP: " + *error);
        return success(std::move(request));
    }
    // An empty line gets here because the empty verb matches none of the above.
    if (line.empty()) return failure("empty request");
    return failure("unknown request " + printable(verb, 40));
}

// A line of exactly `max` bytes plus its "\n" is accepted. Example with max 4: "abcd\n" is LINE
// with length 4; "abcd" is NEED_MORE; "abcde" or "abcdef\n" is TOO_LONG.
LineScan scan_request_line(std::string_view buffered, size_t max) {
    LineScan scan;
    size_t newline = buffered.find('\n');
    if (newline != std::string_view::npos && newline <= max) {
        scan.kind = LineScan::LINE;
        scan.length = newline;
    } else if (buffered.size() > max) {
        scan.kind = LineScan::TOO_LONG;
    }
    return scan;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decoding only shrinks, so the reserve is an upper bound. Example: "%2Fa%20b" gives "/a b"; "%2"
// fails; "%00" fails at the NUL check after decoding, as does a literal NUL.
std::optional<std::string> decode_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); i++) {
        char c = field[i];
        if (c == '%') {
            // `i` indexes the '%', so size - i counts it and the bytes after it.
            if (field.size() - i < 3) return std::nullopt;  // needs "%" and two digits
            int high = hex_value(field[i + 1]);
            int low = hex_value(field[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // Upper- and lower-case digits mix freely: "%2f" and "%2F" both give '/'.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// Encoding the space keeps a path a single word for split_spaces and encoding newline keeps the
// request on one line; decode_field of the result gives back any input without NUL.
std::string encode_field(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        switch (c) {
            case '%': out += "%25"; break;
            case '\t': out += "%09"; break;
            case '\n': out += "%0A"; break;
            case '\r': out += "%0D"; break;
            case ' ': out += "%20"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Example: type 1 with payload "hi" gives 01 00 00 00 02 'h' 'i'.
std::string frame(uint8_t type, std::string_view payload) {
    std::string out;
    out.reserve(FRAME_HEADER + payload.size());
    uint32_t length = static_cast<uint32_t>(payload.size());
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>((length >> 24) & 0xFF));
    out.push_back(static_cast<char>((length >> 16) & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(payload);
    return out;
}

// A negative number goes out in two's complement: -1 becomes ff ff ff ff. The frame is always 9
// bytes.
std::string number_frame(uint8_t type, int32_t number) {
    uint32_t value = static_cast<uint32_t>(number);
    char payload[4] = {
        static_cast<char>((value >> 24) & 0xFF),
        static_cast<char>((value >> 16) & 0xFF),
        static_cast<char>((value >> 8) & 0xFF),
        static_cast<char>(value & 0xFF),
    };
    return frame(type, std::string_view(payload, 4));
}

// Example: status 0 gives "\n#EXIT 0\n".
std::string exit_marker(int status) {
    return "\n#EXIT " + std::to_string(status) + "\n";
}

std::string failure_answer(std::string_view message, int status) {
    return std::string(message) + exit_marker(status);
}

// Example: a process killed by signal 9 reports 137; a status that is neither an exit nor a signal
// reports 255.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 255;
}

// A longer datagram is cut to DATAGRAM_MAX bytes. Example: "abc" becomes 00 03 'a' 'b' 'c'.
std::string datagram_record(std::string_view datagram) {
    std::string out;
    size_t length = datagram.size() > DATAGRAM_MAX ? DATAGRAM_MAX : datagram.size();
    out.reserve(2 + length);
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(datagram.substr(0, length));
    return out;
}

void DatagramDecoder::feed(std::string_view bytes) {
    // Drop what was handed out before growing, so the buffer stays small.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// Records are read in place from start_ without copying the rest. Example: 00 03 'a' 'b' 'c'
// yields "abc" and moves start_ by 5; 00 00 yields an empty datagram. A partial record stays
// buffered.
std::optional<std::string> DatagramDecoder::next() {
    size_t available = buffer_.size() - start_;
    if (available < 2) return std::nullopt;
    size_t length = (static_cast<unsigned char>(buffer_[start_]) << 8) | static_cast<unsigned char>(buffer_[start_ + 1]);
    if (available < 2 + length) return std::nullopt;
    std::string datagram = buffer_.substr(start_ + 2, length);
    start_ += 2 + length;
    // Once everything is handed out the buffer is reset, so feed needs no erase.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return datagram;
}

// The backslash is escaped too, so "\x" in the output always marks an escaped byte. Example: "a\n"
// gives "a\x0a"; with max 1 it gives "a...".
std::string printable(std::string_view bytes, size_t max) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    size_t shown = bytes.size() > max ? max : bytes.size();
    for (size_t i = 0; i < shown; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    if (shown < bytes.size()) out += "...";
    return out;
}

}  // namespace Torka::Containers
