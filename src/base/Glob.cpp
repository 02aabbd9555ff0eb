// One glob matcher for image references: greedy with a single resume point at the
// last "*", which is enough because a later "*" can take whatever an earlier one of the
// same path component would, and no "*" can take a "/".
#include "base/Glob.h"

#include <cstdint>
#include <optional>

namespace Torka::Containers {

namespace {

// A byte that starts no valid UTF-8 sequence gets a value no code point has.
constexpr uint32_t STRAY_BYTE = 0x110000;

struct Character {
    uint32_t value;
    size_t length;  // bytes
};

// The character at `at` (which must lie inside `text`).
Character character_at(std::string_view text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    if (first < 0x80) return {first, 1};
    size_t length = (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {STRAY_BYTE + first, 1};
    uint32_t value = first & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xC0) != 0x80) return {STRAY_BYTE + first, 1};
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms and surrogates are no characters either.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {STRAY_BYTE + first, 1};
    return {value, length};
}

// The end of the class that opens at `open` (the position of its "]"), or none when it
// isn't closed.
std::optional<size_t> class_end(std::string_view pattern, size_t open) {
    size_t at = open + 1;
    if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) at++;
    if (at < pattern.size() && pattern[at] == ']') at++;
    size_t close = pattern.find(']', at);
    if (close == std::string_view::npos) return std::nullopt;
    return close;
}

// Whether the class between `open` and `close` takes `wanted`.
bool class_takes(std::string_view pattern, size_t open, size_t close, uint32_t wanted) {
    size_t at = open + 1;
    bool negated = pattern[at] == '!' || pattern[at] == '^';
    if (negated) at++;
    bool found = false;
    while (at < close) {
        Character low = character_at(pattern, at);
        at += low.length;
        uint32_t high = low.value;
        // "a-z": a "-" between two members; one that ends the class is a member itself.
        if (at + 1 < close && pattern[at] == '-') {
            Character end = character_at(pattern, at + 1);
            if (at + 1 + end.length <= close) {
                high = end.value;
                at += 1 + end.length;
            }
        }
        if (wanted >= low.value && wanted <= high) found = true;
    }
    return found != negated;
}

// Matches the one pattern element at `p` (a literal, "?" or a class; not "*") against
// the character of `text` at `t`. On a match, moves `p` past the element and returns the
// byte count of the text character; 0 when it doesn't match.
size_t match_element(std::string_view pattern, size_t& p, std::string_view text, size_t t) {
    Character have = character_at(text, t);
    char c = pattern[p];
    if (c == '?') {
        if (have.value == '/') return 0;
        p++;
        return have.length;
    }
    if (c == '[') {
        if (auto close = class_end(pattern, p)) {
            if (have.value == '/' || !class_takes(pattern, p, *close, have.value)) return 0;
            p = *close + 1;
            return have.length;
        }
        // Not closed: a plain "[".
    }
    size_t at = p;
    if (c == '\\' && at + 1 < pattern.size()) at++;
    Character want = character_at(pattern, at);
    if (want.length != have.length || pattern.substr(at, want.length) != text.substr(t, have.length)) return 0;
    p = at + want.length;
    return have.length;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.size() > GLOB_LONGEST_PATTERN || text.size() > GLOB_LONGEST_TEXT) return false;
    size_t p = 0, t = 0;
    // The last "*" seen: the pattern position after it, and the text position where its
    // run ends now. A mismatch later lets the run grow by one character and starts again
    // from there.
    std::optional<size_t> star_p, star_t;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') p++;
            star_p = p;
            star_t = t;
            continue;
        }
        if (p < pattern.size()) {
            size_t next = p;
            if (size_t taken = match_element(pattern, next, text, t)) {
                p = next;
                t += taken;
                continue;
            }
        }
        if (!star_p || text[*star_t] == '/') return false;
        *star_t += character_at(text, *star_t).length;
        p = *star_p;
        t = *star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') p++;
    return p == pattern.size();
}

}  // namespace Torka::Containers
