#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// A parsed and normalised image reference: registry, repository, tag and digest.
// Immutable once made. The constructor never fails; references that come from a
// client go through check() first.
//
//   ImageName("alpine")                 -> docker.io / library/alpine : latest
//   ImageName("localhost:5000/App:v2")  -> localhost:5000 / app : v2
//   ImageName("ubuntu@sha256:...")      -> docker.io / library/ubuntu, no tag, that digest
class ImageName {
public:
    // The domain under which the public default registry is known in references,
    // and its two alias host names (the index host and the API host).
    static constexpr const char* DEFAULT_DOMAIN = "docker.io";
    static constexpr const char* INDEX_HOST = "index.docker.io";
    static constexpr const char* API_HOST = "registry-1.docker.io";

    explicit ImageName(std::string_view reference);

    // Throws DockerError 400 "invalid reference format" (or its lowercase variant)
    // unless `reference` is an image id (1 to 64 hex digits, "sha256:" optional) or
    // a well-formed name with optional tag and digest.
    static void check(std::string_view reference);

    const std::string& registry() const { return registry_; }
    const std::string& repository() const { return repository_; }
    const std::optional<std::string>& tag() const { return tag_; }
    const std::optional<std::string>& digest() const { return digest_; }

    bool is_default_registry() const { return registry_ == DEFAULT_DOMAIN; }

    // The digits of an image id written as a reference: "sha256:" and 1 to 64 hex
    // digits ("sha256:1ad749c5"), which parses as the repository "sha256" with that tag,
    // gives the digits in lower case; any other reference gives none. Such a text names
    // a local image by its id, never a repository of a registry.
    std::optional<std::string> id_digits() const;

    // registry "/" repository [":" tag] ["@" digest]: the form compared exactly.
    std::string full() const;
    // repository without "library/" on the default registry, else registry "/" repository.
    std::string familiar_repository() const;
    // familiar_repository [":" tag] ["@" digest]: the form shown to users and kept in RepoTags.
    std::string familiar() const;

private:
    std::string registry_;
    std::string repository_;
    std::optional<std::string> tag_;
    std::optional<std::string> digest_;
};

}  // namespace Torka::Containers
