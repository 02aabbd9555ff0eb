// SeccompFilters.cpp
#include "SeccompFilters.h"

#include <cstdint>

namespace Torka::Containers {
namespace {

constexpr size_t KEY_LENGTH = 64;

// Classic BPF: the instruction class in the low three bits of the code.
constexpr uint16_t BPF_CLASS_RET = 0x06;
constexpr uint16_t LOAD_WORD_ABSOLUTE = 0x20;  // BPF_LD | BPF_W | BPF_ABS
constexpr uint32_t ARCH_OFFSET = 4;            // offsetof(struct seccomp_data, arch)

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

size_t skip_spaces(std::string_view text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) at++;
    return at;
}

// Where each `"name"` that is an object's member name starts; a quoted text in an
// array or a value is followed by something other than a colon. Inside a JSON
// string a quote is always escaped, so the pattern can't start inside one.
struct MemberFind {
    size_t count = 0;
    size_t first_value = std::string_view::npos;  // the first member's value
};

MemberFind find_member(std::string_view config, std::string_view name) {
    std::string quoted = "\"" + std::string(name) + "\"";
    MemberFind found;
    for (size_t at = config.find(quoted); at != std::string_view::npos; at = config.find(quoted, at + 1)) {
        size_t colon = skip_spaces(config, at + quoted.size());
        if (colon >= config.size() || config[colon] != ':') continue;
        if (found.count++ == 0) found.first_value = skip_spaces(config, colon + 1);
    }
    return found;
}

uint16_t code_at(std::string_view program, size_t index) {
    auto byte = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(program[index * 8 + i])); };
    return static_cast<uint16_t>(byte(0) | (byte(1) << 8));
}

uint32_t operand_at(std::string_view program, size_t index) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(program[index * 8 + 4 + i])) << (8 * i);
    return value;
}

// The end of the key's value (after its closing quote), or npos.
size_t key_value_end(std::string_view config, std::string* key) {
    MemberFind found = find_member(config, SECCOMP_KEY_ANNOTATION);
    if (found.count != 1) return std::string_view::npos;
    size_t at = found.first_value;
    if (at + KEY_LENGTH + 2 > config.size() || config[at] != '"' || config[at + KEY_LENGTH + 1] != '"')
        return std::string_view::npos;
    std::string_view value = config.substr(at + 1, KEY_LENGTH);
    for (char c : value)
        if (!is_lower_hex(c)) return std::string_view::npos;
    if (key) *key = std::string(value);
    return at + KEY_LENGTH + 2;
}

// Standard base64 with padding, as the runtime decodes its annotation.
std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

std::optional<std::string> seccomp_key(std::string_view config) {
    std::string key;
    if (key_value_end(config, &key) == std::string_view::npos) return std::nullopt;
    return key;
}

bool is_whole_filter(std::string_view program) {
    if (program.empty() || program.size() % 8 != 0 || program.size() / 8 > SECCOMP_MAX_INSTRUCTIONS) return false;
    size_t last = program.size() / 8 - 1;
    return code_at(program, 0) == LOAD_WORD_ABSOLUTE && operand_at(program, 0) == ARCH_OFFSET &&
           (code_at(program, last) & 0x07) == BPF_CLASS_RET;
}

std::optional<std::string> with_compiled_filter(std::string_view config, std::string_view program) {
    if (find_member(config, SECCOMP_PROGRAM_ANNOTATION).count != 0) return std::nullopt;
    size_t end = key_value_end(config, nullptr);
    if (end == std::string_view::npos) return std::nullopt;
    std::string result;
    result.reserve(config.size() + program.size() * 4 / 3 + 64);
    result.append(config.substr(0, end));
    result.append(",\"").append(SECCOMP_PROGRAM_ANNOTATION).append("\":\"");
    result.append(base64_encode(program));
    result.append("\"");
    result.append(config.substr(end));
    return result;
}

}  // namespace Torka::Containers
