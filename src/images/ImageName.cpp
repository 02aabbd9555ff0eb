/*
 * Validates and parses image references. check() first accepts a bare image id. It then matches
 * the whole text against a regular expression built from the domain and path macros. On a mismatch
 * it tells an upper-case repository name apart from other malformed text. The constructor splits a
 * reference into digest, registry, tag and repository without validating it, maps the default
 * registry's aliases to one domain and adds "library/" to single-component names there. The
 * accessors put the parts back together in full and familiar forms.
 */
#include "images/ImageName.h"

#include "base/DockerError.h"
#include "base/Text.h"

#include <regex>

namespace Torka::Containers {

// The grammar of references: an optional domain (host labels or a bracketed IPv6
// address, optional port) ending in "/", lower-case path components, an optional
// tag of at most 128 characters and an optional digest of at least 32 hex digits.
#define TORKA_REFERENCE_DOMAIN                                                                      \
    "(?:(?:(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*" \
    "|\\[[0-9a-fA-F:]+\\])(?::[0-9]+)?/)?"
// Components are separated by one dot, one or two underscores or a run of dashes, with letters or
// digits on both sides of each separator.
#define TORKA_REFERENCE_PATH \
    "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*"

// Function-local statics build each pattern once, on first use, and their initialisation is
// thread-safe.
static const std::regex& reference_pattern() {
    static const std::regex pattern(
        "^" TORKA_REFERENCE_DOMAIN TORKA_REFERENCE_PATH
        "(?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?"
        "(?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})?$");
    return pattern;
}

static const std::regex& name_pattern() {
    static const std::regex pattern("^" TORKA_REFERENCE_DOMAIN TORKA_REFERENCE_PATH "$");
    return pattern;
}

// The regular expression engine recurses once per character; far longer texts than
// any real reference would exhaust a thread's stack, so they are refused up front.
static constexpr size_t LONGEST_REFERENCE = 4096;

static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void ImageName::check(std::string_view reference) {
    std::string_view id = reference;
    // "sha256:" by itself leaves id empty, so the id shortcut is skipped and the text goes on to
    // the pattern.
    if (reference.size() > 6 && reference.starts_with("sha256:")) id = reference.substr(7);
    if (!id.empty() && id.size() <= 64) {
        bool all_hex = true;
        for (char c : id) all_hex = all_hex && is_hex(c);
        if (all_hex) return;
    }
    if (reference.size() > LONGEST_REFERENCE) throw DockerError(400, "invalid reference format");
    std::string text(reference);
    if (std::regex_match(text, reference_pattern())) return;

    // The candidate name is the first non-empty piece before a colon, so "MyApp:v1" gives "MyApp".
    // If the lower-case form of that name would be valid, the error says it must be lowercase.
    std::string name;
    for (auto& piece : split(text, ':'))
        if (!piece.empty()) {
            name = piece;
            break;
        }
    std::string lower = lowercase(name);
    if (name != lower && std::regex_match(lower, name_pattern()))
        throw DockerError(400, "invalid reference format: repository name (" + name + ") must be lowercase");
    throw DockerError(400, "invalid reference format");
}

static std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

ImageName::ImageName(std::string_view reference) {
    std::string text(trim_blanks(reference));

    // The digest comes off first, so the colon inside "sha256:..." is never read as a tag
    // separator.
    auto at = text.find('@');
    if (at != std::string::npos) {
        digest_ = text.substr(at + 1);
        text.erase(at);
    }

    registry_ = DEFAULT_DOMAIN;
    auto slash = text.find('/');
    if (slash != std::string::npos) {
        std::string first = text.substr(0, slash);
        // The first component is a registry only if it looks like a host: it contains a dot or a
        // colon, or it is localhost. In "user/app", "user" stays part of the repository.
        if (first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost") {
            registry_ = first;
            text.erase(0, slash + 1);
        }
    }
    if (registry_ == INDEX_HOST || registry_ == API_HOST) registry_ = DEFAULT_DOMAIN;

    // The last colon separates a tag only when no slash follows it, so the port in "host:5000/app"
    // isn't taken as a tag.
    auto colon = text.rfind(':');
    if (colon != std::string::npos && text.find('/', colon) == std::string::npos) {
        tag_ = text.substr(colon + 1);
        text.erase(colon);
    }

    // For example, "alpine" becomes "library/alpine". Only the repository is lower-cased; the tag
    // keeps its case.
    if (registry_ == DEFAULT_DOMAIN && text.find('/') == std::string::npos) text = "library/" + text;
    repository_ = lowercase(text);
    // A reference with only a digest gets no tag.
    if (!tag_ && !digest_) tag_ = "latest";
}

std::optional<std::string> ImageName::id_digits() const {
    // The constructor turns "sha256:1ad749c5" into docker.io, repository library/sha256 and tag
    // 1ad749c5. Only that shape, with no digest, passes this test.
    if (!is_default_registry() || repository_ != "library/sha256" || !tag_ || digest_) return std::nullopt;
    const std::string& digits = *tag_;
    if (digits.empty() || digits.size() > 64) return std::nullopt;
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    return lowercase(digits);
}

std::string ImageName::full() const {
    std::string result = registry_ + "/" + repository_;
    if (tag_) result += ":" + *tag_;
    if (digest_) result += "@" + *digest_;
    return result;
}

std::string ImageName::familiar_repository() const {
    if (is_default_registry()) {
        // 8 is the length of "library/".
        if (repository_.starts_with("library/")) return repository_.substr(8);
        return repository_;
    }
    return registry_ + "/" + repository_;
}

std::string ImageName::familiar() const {
    std::string result = familiar_repository();
    if (tag_) result += ":" + *tag_;
    if (digest_) result += "@" + *digest_;
    return result;
}

}  // namespace Torka::Containers
