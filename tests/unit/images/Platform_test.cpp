/*
 * Checks how Platform parses a platform text into os, architecture and variant, and how it picks
 * one entry from an index's manifests array. ParsesText runs a table through the constructor and
 * accessors. Choose builds entries with entry and reduces each choice to its digest with chosen,
 * and VariantOf reads a variant out of single entries.
 */
#include "images/Platform.h"

#include <gtest/gtest.h>

namespace Torka::Containers {
namespace {

TEST(Platform, ParsesText) {
    // An absent or empty text gives linux/amd64, and aarch64 and x86_64 become arm64 and amd64.
    // Empty segments are skipped, anything past the variant is dropped, and a single word is taken
    // as the os with amd64 as architecture.
    struct {
        std::optional<std::string> text;
        const char* os;
        const char* architecture;
        const char* variant;
        const char* description;
    } cases[] = {
        {std::nullopt, "linux", "amd64", nullptr, "linux/amd64"},
        {"", "linux", "amd64", nullptr, "linux/amd64"},
        {"linux/arm64", "linux", "arm64", nullptr, "linux/arm64"},
        {"linux/aarch64", "linux", "arm64", nullptr, "linux/arm64"},
        {"linux/x86_64", "linux", "amd64", nullptr, "linux/amd64"},
        {"linux/arm64/v8/extra", "linux", "arm64", "v8", "linux/arm64/v8"},
        {"x86_64", "x86_64", "amd64", nullptr, "x86_64/amd64"},
        {"//linux//arm//v7", "linux", "arm", "v7", "linux/arm/v7"},
        {"windows", "windows", "amd64", nullptr, "windows/amd64"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        Platform platform(c.text);
        EXPECT_EQ(platform.os(), c.os);
        EXPECT_EQ(platform.architecture(), c.architecture);
        EXPECT_EQ(platform.variant(), c.variant ? std::optional<std::string>(c.variant) : std::nullopt);
        EXPECT_EQ(platform.description(), c.description);
    }
}

// Builds one manifests entry as an index lists it, with a variant member in the platform only when
// one is given.
Json entry(const std::string& digest, const std::string& os, const std::string& architecture,
           std::optional<std::string> variant = std::nullopt) {
    Json platform = {{"architecture", architecture}, {"os", os}};
    if (variant) platform["variant"] = *variant;
    return {{"digest", digest}, {"platform", platform}};
}

// The digest of the chosen entry, or "" when none is chosen.
std::string chosen(const std::string& wanted, const Json& entries) {
    auto result = Platform(wanted).choose(entries);
    // An entry chosen without a digest shows as ?, so it can't be mistaken for no choice.
    return result ? result->value("digest", "?") : "";
}

TEST(Platform, Choose) {
    Json mixed = Json::array({entry("arm-v7", "linux", "arm", "v7"), entry("arm64", "linux", "arm64", "v8"),
                              entry("amd64", "linux", "amd64"), entry("win", "windows", "amd64")});
    // An empty wanted text means linux/amd64, so the linux amd64 entry wins over the windows one
    // with the same architecture; s390x matches nothing.
    EXPECT_EQ(chosen("", mixed), "amd64");
    EXPECT_EQ(chosen("linux/arm64", mixed), "arm64");
    EXPECT_EQ(chosen("linux/arm/v7", mixed), "arm-v7");
    EXPECT_EQ(chosen("windows/amd64", mixed), "win");
    EXPECT_EQ(chosen("linux/s390x", mixed), "");

    // Without a wanted variant the standard one wins; an entry without a variant counts as standard.
    Json amd64_variants = Json::array({entry("v2", "linux", "amd64", "v2"), entry("v1", "linux", "amd64", "v1")});
    EXPECT_EQ(chosen("linux/amd64", amd64_variants), "v1");
    Json only_v3 = Json::array({entry("v3", "linux", "amd64", "v3")});
    EXPECT_EQ(chosen("linux/amd64", only_v3), "v3");
    Json arm64 = Json::array({entry("v9", "linux", "arm64", "v9"), entry("plain", "linux", "arm64")});
    EXPECT_EQ(chosen("linux/arm64", arm64), "plain");
    // A wanted variant that no entry has falls back to the first candidate.
    EXPECT_EQ(chosen("linux/amd64/v4", amd64_variants), "v2");
    EXPECT_EQ(chosen("linux/amd64/v1", amd64_variants), "v1");

    // Entries without a platform object, and elements that aren't objects, are skipped.
    Json odd = Json::array({Json{{"digest", "none"}}, 7, Json{{"digest", "bad"}, {"platform", "linux/amd64"}},
                            entry("good", "linux", "amd64")});
    EXPECT_EQ(chosen("", odd), "good");
    // An object rather than an array yields no choice.
    EXPECT_EQ(chosen("", Json::object()), "");
}

TEST(Platform, VariantOf) {
    EXPECT_EQ(Platform::variant_of(entry("x", "linux", "arm64", "v8")), "v8");
    EXPECT_EQ(Platform::variant_of(entry("x", "linux", "arm64")), std::nullopt);
    // A variant that isn't a string counts as none.
    EXPECT_EQ(Platform::variant_of(Json{{"platform", {{"variant", 8}}}}), std::nullopt);
}

}  // namespace
}  // namespace Torka::Containers
