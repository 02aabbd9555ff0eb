#pragma once
#include "base/JsonData.h"

#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// An os/architecture/variant triple as the API's `platform` text gives it, and the
// rule that picks one manifest out of a registry index for it. Immutable.
//
//   Platform("")                 -> linux/amd64
//   Platform("linux/aarch64")    -> linux/arm64
//   Platform("linux/arm64/v8/x") -> linux/arm64/v8
class Platform {
public:
    // Never fails: missing pieces default to linux and amd64.
    explicit Platform(std::optional<std::string_view> text = std::nullopt);

    const std::string& os() const { return os_; }
    const std::string& architecture() const { return architecture_; }
    const std::optional<std::string>& variant() const { return variant_; }
    // os "/" architecture ["/" variant]
    std::string description() const;

    // The entry of an index's `manifests` list (objects; other elements are skipped)
    // that suits this platform: same os and architecture, then the wanted variant or,
    // when none is wanted, the architecture's standard variant; else the first
    // candidate. None when no entry has this os and architecture.
    std::optional<Json> choose(const Json& entries) const;

    // The entry's platform.variant string, or none.
    static std::optional<std::string> variant_of(const Json& entry);

private:
    std::string os_;
    std::string architecture_;
    std::optional<std::string> variant_;
};

}  // namespace Torka::Containers
