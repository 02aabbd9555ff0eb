/*
 * Parses an "os/architecture/variant" text into a normalized platform and picks the matching entry
 * from an image index's manifests list. The constructor fills in defaults and folds architecture
 * aliases once, so choose() only compares plain strings. choose() keeps the entries whose platform
 * has the same os and architecture, then ranks them by variant through variant_of.
 */
#include "images/Platform.h"

#include "base/Text.h"

#include <vector>

namespace Torka::Containers {

Platform::Platform(std::optional<std::string_view> text) {
    std::vector<std::string> pieces;
    for (auto& piece : split(text.value_or(""), '/'))
        if (!piece.empty()) pieces.push_back(piece);
    os_ = pieces.size() > 0 ? pieces[0] : "linux";
    architecture_ = pieces.size() > 1 ? pieces[1] : "amd64";
    // Aliases are folded so that choose() compares against the normalized name.
    if (architecture_ == "aarch64") architecture_ = "arm64";
    if (architecture_ == "x86_64") architecture_ = "amd64";
    // Pieces after the third are ignored.
    if (pieces.size() > 2) variant_ = pieces[2];
}

std::string Platform::description() const {
    std::string result = os_ + "/" + architecture_;
    if (variant_) result += "/" + *variant_;
    return result;
}

std::optional<std::string> Platform::variant_of(const Json& entry) {
    const Json* platform = JsonData::object_of(entry, "platform");
    if (!platform) return std::nullopt;
    return JsonData::optional_string_of(*platform, "variant");
}

std::optional<Json> Platform::choose(const Json& entries) const {
    if (!entries.is_array()) return std::nullopt;
    std::vector<const Json*> candidates;
    for (auto& entry : entries) {
        const Json* platform = JsonData::object_of(entry, "platform");
        if (!platform) continue;
        if (JsonData::optional_string_of(*platform, "os") == os_ &&
            JsonData::optional_string_of(*platform, "architecture") == architecture_)
            candidates.push_back(&entry);
    }
    if (candidates.empty()) return std::nullopt;

    if (variant_) {
        for (auto* candidate : candidates)
            if (variant_of(*candidate) == variant_) return *candidate;
        // When the wanted variant is absent, the first matching entry in list order wins.
        return *candidates.front();
    }
    // For linux/arm64 with no variant wanted, standard is "v8": an arm64 entry with no variant
    // counts as "v8" through value_or, so it is chosen before a "v7" one.
    std::string standard = architecture_ == "arm64" ? "v8" : architecture_ == "amd64" ? "v1" : "";
    for (auto* candidate : candidates)
        if (variant_of(*candidate).value_or(standard) == standard) return *candidate;
    return *candidates.front();
}

}  // namespace Torka::Containers
