#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// Watches a client's input to an attached process for the detach sequence. The keys
// come from a text such as "ctrl-p,ctrl-q" (the default, for none or an empty text):
// comma-separated pieces, each "ctrl-" and one of @, a..z, [, \, ], ^, _ (bytes 0 to 31),
// or one plain character taken as written; other pieces are ignored. "none" in any case
// turns detaching off.
//
// The filter passes the input on, holding back a partial match of the keys: the next
// piece decides whether those bytes were keys or input. Not thread-safe: one reader.
class DetachKeys {
public:
    struct Result {
        std::string data;       // the bytes to pass on
        bool detached = false;  // the whole sequence was seen; the rest of the piece is dropped
    };

    explicit DetachKeys(const std::optional<std::string>& text = std::nullopt);

    const std::string& keys() const { return keys_; }
    Result filter(std::string_view data);

private:
    std::string keys_;
    size_t matched = 0;  // how many of keys_ the input ended with (held back); below keys_.size()
};

}  // namespace Torka::Containers
