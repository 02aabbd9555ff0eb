// JsonReader.h
#pragma once
// A strict, bounded reader of JSON text (RFC 8259) for the agent, which reads the
// config.json that the engine writes over the share. It checks the whole text in one
// pass and keeps only what the caller asks for: the values at a few member paths
// from the top-level object, as spans of the text (and a string's decoded text), so
// its memory stays that of the nesting depth whatever the document holds.
//
// Pure code, unit tested and fuzzed on the host.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

enum class JsonKind { OBJECT, ARRAY, STRING, NUMBER, LITERAL };

// One member path asked for, and where the document holds it.
struct JsonMember {
    // Member names from the top-level object down, as decoded ("a\u0062" is "ab").
    std::vector<std::string> path;

    // Found: how many times the path occurs. A repeated member name counts each
    // time, in the path's own object or in any object on the way to it.
    size_t count = 0;
    // The first occurrence's value: its bytes are text[begin, end).
    size_t begin = 0;
    size_t end = 0;
    JsonKind kind = JsonKind::LITERAL;
    std::string text;  // its decoded text when it is a string
};

// The deepest nesting of objects and arrays the reader takes by default; the
// documents the agent reads nest a few levels.
inline constexpr size_t JSON_MAX_DEPTH = 64;

// True when `text` is exactly one JSON value with optional white space around it:
// strings of valid UTF-8 without control characters, escapes that decode to valid
// UTF-8 (no lone surrogates), numbers in JSON's grammar, nesting no deeper than
// `max_depth`. Fills in the findings of `wanted` (reset first); they mean nothing
// when it returns false.
bool find_json_members(std::string_view text, std::vector<JsonMember>& wanted, size_t max_depth = JSON_MAX_DEPTH);

// The integer at `path` (written without a fraction or an exponent) when `text` is JSON,
// the path occurs once and the value lies within [`least`, `most`]; none otherwise.
std::optional<long long> find_json_integer(std::string_view text, const std::vector<std::string>& path,
                                           long long least, long long most);

}  // namespace Torka::Containers
