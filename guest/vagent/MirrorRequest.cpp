// MirrorRequest.cpp: the pure half of the registry mirror (see RegistryMirror.h).
#include "RegistryMirror.h"

#include <cctype>

namespace Torka::Containers {

namespace {

// Compares the prefix without regard to ASCII case, so "Content-Length:" matches
// "content-length:".
bool starts_with_text(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

// Returns the request head rewritten for forwarding, or "" when it is not a plain GET or HEAD
// under /v2/. A body header with any value but "0" fails, Connection and Upgrade headers are
// dropped, and "Connection: close" ends the head.
std::string mirror_request(std::string_view head) {
    // Because the head must end in the blank line, every search for "\r\n" below succeeds and the
    // header loop stops at the empty line.
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return "";
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::string_view method = line.substr(0, line.find(' '));
    if (method != "GET" && method != "HEAD") return "";
    size_t target_start = line.find(' ');
    if (target_start == std::string_view::npos) return "";
    std::string_view target = line.substr(target_start + 1);
    target = target.substr(0, target.find(' '));
    // A target holding ".." anywhere fails, even inside a name.
    if (!target.starts_with("/v2/") || target.find("..") != std::string_view::npos) return "";
    // Control bytes are checked across the whole request line, not only the target.
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
    std::string out(line);
    out += "\r\n";
    size_t at = line_end + 2;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        std::string_view header = head.substr(at, end - at);
        at = end + 2;
        if (header.empty()) break;
        // A request with a body (or a framing of its own) is no mirror request.
        if (starts_with_text(header, "content-length:") || starts_with_text(header, "transfer-encoding:")) {
            std::string_view value = header.substr(header.find(':') + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (value != "0") return "";
        }
        if (starts_with_text(header, "connection:") || starts_with_text(header, "upgrade:")) continue;
        out += header;
        out += "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace Torka::Containers
