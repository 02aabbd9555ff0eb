#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// Credentials for one registry. Immutable. Bad or missing credentials never raise:
// they behave as anonymous access.
class RegistryAuth {
public:
    RegistryAuth() = default;
    RegistryAuth(std::optional<std::string> username, std::optional<std::string> password)
        : username_(std::move(username)), password_(std::move(password)) {}

    // The API's X-Registry-Auth header: URL-safe or standard Base64 of a JSON object
    // with "username" and "password". Empty credentials on any decoding problem.
    static RegistryAuth from_header(std::optional<std::string_view> header);

    // The credentials that the user's Docker client configuration holds for
    // `registry` (a registry host as in ImageName::registry(), the default domain for
    // the public registry): the "auths" entry of config.json in `folder`, which
    // defaults to $DOCKER_CONFIG, else ~/.docker. An entry's "auth" (Base64 of
    // "user:password") wins over its "username" and "password". Empty credentials
    // when the file, the entry or its values are missing or malformed. Credential
    // helper programs ("credsStore", "credHelpers") are not consulted.
    static RegistryAuth from_docker_config(std::string_view registry,
                                           std::optional<std::string> folder = std::nullopt);

    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& password() const { return password_; }
    bool is_empty() const { return !username_ && !password_; }

    // "RegistryAuth { Username = name }": never the password.
    std::string to_string() const;

private:
    std::optional<std::string> username_;
    std::optional<std::string> password_;
};

}  // namespace Torka::Containers
