// BootOptions.cpp
#include "BootOptions.h"

#include "AgentProtocol.h"

namespace Torka::Containers {
namespace {

// Splits at spaces, tabs and newlines outside double quotes. Each quote flips the quoted state, is
// dropped and marks a word as begun, so a bare "" still yields an empty word. Example: a="b c" d
// gives the words a=b c and d.
std::vector<std::string> kernel_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\n' || c == '\t')) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        word.push_back(c);
        in_word = true;
    }
    if (in_word) words.push_back(word);
    return words;
}

// "%XX" decoded; a "%" without two hexadecimal digits after it stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); i++) {
        // The i + 2 < size test needs both digits in range, so a "%4" at the end stays literal,
        // while "%41" becomes the one byte 4*16+1 = 65 and skips both digits.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// A path must be non-empty, start with a slash and hold no NUL byte, which a decoded %00 could
// otherwise bring in.
bool usable_path(std::string_view path) {
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string_view::npos;
}

bool usable_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 36) return false;  // virtio-fs tags hold at most 36 bytes
    for (char c : tag) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Words without "=" are ignored. A later word with the same key replaces the earlier one, and
// vmshares= clears the list first, so only its last occurrence counts. An unusable vmhome leaves
// home empty rather than keeping an earlier one.
BootOptions parse_boot_options(std::string_view command_line) {
    BootOptions options;
    for (const std::string& word : kernel_words(command_line)) {
        size_t equals = word.find('=');
        if (equals == std::string::npos) continue;
        std::string_view key = std::string_view(word).substr(0, equals);
        std::string_view value = std::string_view(word).substr(equals + 1);
        if (key == "vmhome") {
            std::string home = percent_decoded(value);
            options.home = usable_path(home) ? home : std::string();
        } else if (key == "vmbridges") {
            options.bridges = percent_decoded(value);
        } else if (key == "vmmode") {
            // Any other value is ignored and leaves the earlier mode, so the default "engine"
            // stays.
            if (value == "engine" || value == "sandbox") options.mode = std::string(value);
        } else if (key == "vmshares") {
            options.shares.clear();
            size_t start = 0;
            // The <= test also visits the piece after the last comma, even an empty one. Pieces
            // without a colon or with a bad tag or path are dropped. Example: "a:/x,,b:/y" keeps
            // (a, /x) and (b, /y).
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                if (comma == std::string_view::npos) comma = value.size();
                std::string_view pair = value.substr(start, comma - start);
                size_t colon = pair.find(':');
                if (colon != std::string_view::npos) {
                    std::string_view tag = pair.substr(0, colon);
                    std::string path = percent_decoded(pair.substr(colon + 1));
                    if (usable_tag(tag) && usable_path(path)) options.shares.emplace_back(std::string(tag), path);
                }
                start = comma + 1;
            }
        }
    }
    return options;
}

}  // namespace Torka::Containers
