#pragma once
#include <string_view>

namespace Torka::Containers {

// How deep JSON from a client may nest. Parsing is iterative, but copying and
// printing a value recurse once per level, so a body of a million "[" would
// overflow a thread's stack later. Real API documents nest about ten levels.
inline constexpr int MAX_CLIENT_JSON_DEPTH = 256;

// True when the brackets of `text` (outside strings) nest deeper than `limit`.
// A cheap scan that needs no valid JSON: invalid text fails the parse anyway.
inline bool json_nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            if (depth > 0) depth--;
        }
    }
    return false;
}

}  // namespace Torka::Containers
