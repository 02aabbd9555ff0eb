// SeccompFilters.cpp
#include "SeccompFilters.h"

#include "JsonReader.h"
#include "Sha256.h"

#include <cstdint>
#include <vector>

namespace Torka::Containers {
namespace {

// Both a profile's key and a program's recorded digest are SHA-256 digests in hex, so both are
// checked against this length.
constexpr size_t KEY_LENGTH = 64;

// Classic BPF: the instruction class in the low three bits of the code.
constexpr uint16_t BPF_CLASS_RET = 0x06;
constexpr uint16_t LOAD_WORD_ABSOLUTE = 0x20;  // BPF_LD | BPF_W | BPF_ABS
constexpr uint32_t ARCH_OFFSET = 4;            // offsetof(struct seccomp_data, arch)

// Empty text passes, so callers check the length first.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Each classic BPF instruction is 8 bytes, and its code is the first two, little-endian: bytes
// 0x20 0x00 give 0x20. Nothing is bounds-checked, so the caller keeps index below size / 8.
uint16_t code_at(std::string_view program, size_t index) {
    auto byte = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(program[index * 8 + i])); };
    return static_cast<uint16_t>(byte(0) | (byte(1) << 8));
}

// The 32-bit operand sits at bytes 4 to 7 of the instruction, little-endian: 04 00 00 00 gives 4.
uint32_t operand_at(std::string_view program, size_t index) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(program[index * 8 + 4 + i])) << (8 * i);
    return value;
}

// What the agent reads of a config.json: its key, where the key's value ends, and
// whether the annotations already carry a program.
struct KeyFind {
    std::string key;
    size_t key_end = 0;
    bool has_program = false;
};

// Every member but the program must occur exactly once with the expected kind, or no key is found.
std::optional<KeyFind> find_key(std::string_view config) {
    std::vector<JsonMember> wanted(5);
    wanted[0].path = {"annotations"};
    wanted[1].path = {"annotations", std::string(SECCOMP_KEY_ANNOTATION)};
    wanted[2].path = {"annotations", std::string(SECCOMP_PROGRAM_ANNOTATION)};
    wanted[3].path = {"linux"};
    wanted[4].path = {"linux", "seccomp"};
    if (!find_json_members(config, wanted)) return std::nullopt;
    const auto &annotations = wanted[0], &key = wanted[1], &program = wanted[2], &linux_part = wanted[3],
               &profile = wanted[4];
    if (annotations.count != 1 || annotations.kind != JsonKind::OBJECT) return std::nullopt;
    if (key.count != 1 || key.kind != JsonKind::STRING || key.text.size() != KEY_LENGTH || !is_lower_hex(key.text))
        return std::nullopt;
    if (linux_part.count != 1 || linux_part.kind != JsonKind::OBJECT) return std::nullopt;
    if (profile.count != 1 || profile.kind != JsonKind::OBJECT) return std::nullopt;
    // The key is accepted only when it equals the SHA-256 of the seccomp object's exact text.
    // Another spacing of the same profile therefore gives another key, and a key that doesn't
    // match its profile gives none.
    if (sha256_hex_of(config.substr(profile.begin, profile.end - profile.begin)) != key.text) return std::nullopt;
    return KeyFind{key.text, key.end, program.count != 0};
}

// Standard base64 with padding, as the runtime decodes its annotation.
std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes, rounded up: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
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
    // A tail of 1 or 2 bytes is padded with '=' up to four characters. The single byte 0x4D
    // becomes "TQ==".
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
    auto found = find_key(config);
    if (!found) return std::nullopt;
    return found->key;
}

bool is_whole_filter(std::string_view program) {
    // The program must be 1 to SECCOMP_MAX_INSTRUCTIONS whole instructions. It must start by
    // loading the architecture word and end with a return. A 16-byte program has 2 instructions,
    // so last is 1.
    if (program.empty() || program.size() % 8 != 0 || program.size() / 8 > SECCOMP_MAX_INSTRUCTIONS) return false;
    size_t last = program.size() / 8 - 1;
    return code_at(program, 0) == LOAD_WORD_ABSOLUTE && operand_at(program, 0) == ARCH_OFFSET &&
           (code_at(program, last) & 0x07) == BPF_CLASS_RET;
}

std::string filter_digest(std::string_view program) { return sha256_hex_of(program); }

// The record's length is checked first, so a record of any other size fails without hashing the
// program.
bool is_recorded_filter(std::string_view program, std::string_view record) {
    return record.size() == KEY_LENGTH && is_whole_filter(program) && filter_digest(program) == record;
}

std::optional<std::string> with_compiled_filter(std::string_view config, std::string_view program) {
    auto found = find_key(config);
    // A config that already carries a program gets nothing, so the annotation is never added
    // twice.
    if (!found || found->has_program) return std::nullopt;
    // The new annotation is spliced in right after the key's value, and the rest of the text is
    // kept byte for byte. The seccomp object is untouched, so the copy still yields the same key.
    size_t end = found->key_end;
    std::string result;
    // The base64 text is about 4/3 of the program, and 64 more bytes leave room for the
    // annotation's name and quotes.
    result.reserve(config.size() + program.size() * 4 / 3 + 64);
    result.append(config.substr(0, end));
    result.append(",\"").append(SECCOMP_PROGRAM_ANNOTATION).append("\":\"");
    result.append(base64_encode(program));
    result.append("\"");
    result.append(config.substr(end));
    return result;
}

}  // namespace Torka::Containers
