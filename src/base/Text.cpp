/*
 * Byte and text helpers: UTF-8 repair, splitting and joining, strict and lenient integer parsing,
 * file reading, URI escaping, hex and base64 coding, hashing and random bytes. The functions are
 * independent of each other. OpenSSL supplies base64 encoding and SHA-256, and getrandom supplies
 * randomness. Bad input mostly yields an empty optional; random_bytes throws instead.
 */
#include "base/Text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/random.h>
#include <unistd.h>

namespace Torka::Containers {

// Length of the valid UTF-8 sequence at `data`, or 0 when it is invalid.
static size_t utf8_sequence(const unsigned char* data, size_t size) {
    unsigned char first = data[0];
    // Lead bytes C0, C1 and F5 and above are rejected outright, since they could only start
    // overlong forms or values beyond U+10FFFF.
    if (first < 0x80) return 1;
    size_t length;
    uint32_t point;
    if (first >= 0xC2 && first <= 0xDF) { length = 2; point = first & 0x1F; }
    else if (first >= 0xE0 && first <= 0xEF) { length = 3; point = first & 0x0F; }
    else if (first >= 0xF0 && first <= 0xF4) { length = 4; point = first & 0x07; }
    else return 0;
    // A sequence cut short by the end of the data is invalid.
    if (size < length) return 0;
    for (size_t i = 1; i < length; i++) {
        if ((data[i] & 0xC0) != 0x80) return 0;
        point = (point << 6) | (data[i] & 0x3F);
    }
    // Rejects overlong 3-byte forms and UTF-16 surrogates. E0 80 80 decodes to 0, which is below
    // 0x800, so it is rejected.
    if (length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) return 0;
    if (length == 4 && (point < 0x10000 || point > 0x10FFFF)) return 0;
    return length;
}

std::string text_of(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t length = utf8_sequence(data + i, bytes.size() - i);
        // One replacement character per bad byte, resuming at the next byte. A trailing "\xE2\x82"
        // becomes two U+FFFD.
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            i++;
        } else {
            result.append(bytes.data() + i, length);
            i += length;
        }
    }
    return result;
}

long index_of_byte(std::string_view bytes, char value, size_t from) {
    // A start position at or past the end gives -1.
    if (from >= bytes.size()) return -1;
    auto found = bytes.find(value, from);
    return found == std::string_view::npos ? -1 : static_cast<long>(found);
}

long last_index_of(std::string_view bytes, std::string_view marker) {
    auto found = bytes.rfind(marker);
    return found == std::string_view::npos ? -1 : static_cast<long>(found);
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string strip(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) begin++;
    while (end > begin && is_space(text[end - 1])) end--;
    return std::string(text.substr(begin, end - begin));
}

std::string lowercase(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto found = text.find(separator, start);
        // "a,,b" splits into "a", "", "b", and empty text gives one empty part.
        if (found == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, found - start));
        start = found + 1;
    }
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        at = text.find_first_not_of(" \t\r\n\v\f", at);
        if (at == std::string_view::npos) return words;
        size_t end = text.find_first_of(" \t\r\n\v\f", at);
        words.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return words;
        at = end;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) result += separator;
        result += parts[i];
    }
    return result;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty `from` would match everywhere without advancing, so the text is returned unchanged.
    if (from.empty()) return text;
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Skipping past the inserted text keeps it from being rescanned: replacing "a" with "aa"
        // in "aa" gives "aaaa".
        position += to.size();
    }
    return text;
}

std::optional<int64_t> parse_whole_integer(std::string_view text) {
    // Leading white space is rejected here because strtoll would silently skip it.
    if (text.empty() || is_space(text[0])) return std::nullopt;
    std::string copy(text);
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(copy.c_str(), &end, 0);
    // ERANGE means overflow, an end at the start means no digits, and anything after the number is
    // rejected. "0x1F" gives 31, "010" gives 8, and "12 " gives none.
    if (errno != 0 || end == copy.c_str() || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<int32_t> parse_whole_int32(std::string_view text) {
    auto value = parse_whole_integer(text);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*value);
}

long leading_integer(std::string_view text) {
    std::string copy(text);
    // strtol reports no errors here: an out-of-range value is clamped to LONG_MIN or LONG_MAX.
    return std::strtol(copy.c_str(), nullptr, 10);
}

std::optional<std::string> read_text_file(const std::string& path) {
    // O_CLOEXEC: other threads fork helper processes at any time, and must not hand them
    // this descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A read error closes the descriptor and yields none; EINTR is retried.
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        contents.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return contents;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> uri_unescape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        // A "%" needs two characters after it: "%4" at the end gives none.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        char decoded = static_cast<char>(high * 16 + low);
        // An escaped NUL byte is refused.
        if (decoded == '\0') return std::nullopt;
        result += decoded;
        i += 2;
    }
    return result;
}

std::string uri_escape(std::string_view text, std::string_view allowed) {
    static const char* digits = "0123456789ABCDEF";
    std::string result;
    for (unsigned char c : text) {
        // The RFC 3986 unreserved set is always kept. A space becomes "%20".
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += digits[c >> 4];
            result += digits[c & 15];
        }
    }
    return result;
}

std::string hex_lower(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string result;
    result.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        result += digits[c >> 4];
        result += digits[c & 15];
    }
    return result;
}

std::string base64_encode(std::string_view bytes) {
    // 4 output characters for every 3 input bytes, rounded up; the string is then trimmed to the
    // count written.
    std::string result(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(result.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    result.resize(static_cast<size_t>(written));
    return result;
}

// Each character adds 6 bits, and a byte is emitted whenever 8 are available. "TWE" gives "Ma"
// with 2 bits left over. High bits shifted out of the accumulator are never read again.
static std::optional<std::string> base64_decode_alphabet(std::string_view text, bool url) {
    std::string result;
    uint32_t accumulator = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == (url ? '-' : '+')) value = 62;
        else if (c == (url ? '_' : '/')) value = 63;
        else if (c == '=') { padding++; continue; }
        else if (c == '\n' || c == '\r') continue;
        else return std::nullopt;
        // A data character after any "=" is rejected. Line breaks are skipped anywhere.
        if (padding) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            result += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // More than two "=" is rejected, as are 6 or more leftover bits, which a lone final character
    // leaves. Padding is not checked against length, so "TWE" and "TWE=" both decode.
    if (padding > 2 || bits >= 6) return std::nullopt;
    return result;
}

std::optional<std::string> base64_decode(std::string_view text) { return base64_decode_alphabet(text, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return base64_decode_alphabet(text, true); }

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32-byte digest becomes 64 hexadecimal characters.
    return hex_lower(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string random_bytes(size_t count) {
    std::string result(count, '\0');
    size_t filled = 0;
    while (filled < count) {
        // getrandom may return fewer bytes than asked for, so the loop fills the rest.
        ssize_t got = ::getrandom(result.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes");
        }
        filled += static_cast<size_t>(got);
    }
    return result;
}

// Two characters per byte: random_hex(16) gives 32.
std::string random_hex(size_t bytes) { return hex_lower(random_bytes(bytes)); }

}  // namespace Torka::Containers
