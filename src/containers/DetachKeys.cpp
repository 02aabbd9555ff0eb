/*
 * Turns a detach-key text into a string of bytes and filters an attached client's input against
 * it. The constructor builds keys_ once; each filter call carries the count of matched bytes over
 * to the next call, so a sequence split across two pieces of input still detaches.
 */
#include "containers/DetachKeys.h"

#include "base/Text.h"

namespace Torka::Containers {

namespace {

// The control byte that "ctrl-<c>" names, or none for a character without one.
std::optional<char> control_byte(char c) {
    if (c == '@') return '\0';
    // For example "ctrl-p" gives 'p' - 'a' + 1 = 16 (0x10) and "ctrl-q" gives 17.
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
    switch (c) {
        case '[': return '\x1b';
        case '\\': return '\x1c';
        case ']': return '\x1d';
        case '^': return '\x1e';
        case '_': return '\x1f';
        default: return std::nullopt;
    }
}

}  // namespace

DetachKeys::DetachKeys(const std::optional<std::string>& text) {
    // A missing text and an empty text both fall back to the default pair ^P then ^Q.
    std::string source = text && !text->empty() ? *text : "ctrl-p,ctrl-q";
    if (lowercase(source) == "none") return;
    for (auto& piece : split(source, ',')) {
        if (piece.empty()) continue;
        std::string lower = lowercase(piece);
        // Only "ctrl-" followed by exactly one character counts as a control piece, and an
        // unsupported character after it drops the piece. A single plain character keeps its case,
        // because piece[0] is taken from the text as written and not lowercased.
        if (lower.size() == 6 && lower.starts_with("ctrl-")) {
            if (auto byte = control_byte(lower[5])) keys_.push_back(*byte);
        } else if (piece.size() == 1) {
            keys_.push_back(piece[0]);
        }
    }
}

DetachKeys::Result DetachKeys::filter(std::string_view data) {
    Result result;
    if (keys_.empty()) {
        result.data.assign(data);
        return result;
    }
    result.data.reserve(data.size());
    for (char byte : data) {
        // matched stays below keys_.size() between calls, so keys_[matched] is always in range.
        if (byte == keys_[matched]) {
            if (++matched == keys_.size()) {
                matched = 0;
                // Whatever follows the sequence in this piece is not passed on, and matched
                // restarts at zero for the next attach.
                result.detached = true;
                return result;
            }
            continue;
        }
        // The held-back bytes were input after all.
        result.data.append(keys_, 0, matched);
        // A mismatching byte may start a new match itself. With keys ^P^Q, the input ^P^P^Q passes
        // the first ^P on, holds the second, and detaches at ^Q.
        if (byte == keys_[0]) {
            matched = 1;
        } else {
            matched = 0;
            result.data.push_back(byte);
        }
    }
    return result;
}

}  // namespace Torka::Containers
