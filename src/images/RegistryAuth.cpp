/*
 * Reads registry credentials from two sources: the API's Base64-encoded JSON header and the
 * "auths" map of a Docker config.json. Both paths end in from_json_object or in splitting a
 * decoded "user:password" string. Any malformed input yields an empty RegistryAuth instead of an
 * error.
 */
#include "images/RegistryAuth.h"

#include "base/JsonData.h"
#include "base/Text.h"
#include "images/ImageName.h"

#include <cstdlib>

namespace Torka::Containers {

// '=' is accepted at any position here; from_header's padding checks then limit it to the tail.
static bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

static RegistryAuth from_json_object(const Json& object) {
    std::optional<std::string> username = JsonData::optional_string_of(object, "username");
    // An empty username counts as absent, so {"username":""} with no password makes is_empty()
    // true.
    if (username && username->empty()) username.reset();
    return RegistryAuth(username, JsonData::optional_string_of(object, "password"));
}

RegistryAuth RegistryAuth::from_header(std::optional<std::string_view> header) {
    if (!header || header->empty()) return {};
    std::string text(*header);
    for (auto& c : text) {
        // The URL-safe alphabet is mapped to the standard one so both encodings pass the same
        // check.
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4 != 0) text += '=';

    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
        if (!is_base64_character(c)) return {};
        kept += c;
    }
    if (kept.size() % 4 != 0) return {};
    size_t padding = 0;
    while (padding < kept.size() && kept[kept.size() - 1 - padding] == '=') padding++;
    if (padding > 2) return {};
    if (kept.find('=') < kept.size() - padding) return {};

    auto bytes = base64_decode(kept);
    if (!bytes) return {};
    auto document = JsonData::parse(*bytes);
    if (!document || !document->is_object()) return {};
    return from_json_object(*document);
}

// The host named by a config.json "auths" key: "https://host/v1/", "host" or "host/path".
static std::string host_of_key(std::string key) {
    // Only one scheme prefix is removed, whichever matches first.
    for (const char* scheme : {"https://", "http://"})
        if (key.starts_with(scheme)) {
            key.erase(0, std::string_view(scheme).size());
            break;
        }
    auto slash = key.find('/');
    if (slash != std::string::npos) key.erase(slash);
    return lowercase(key);
}

static bool names_default_registry(const std::string& host) {
    return host == ImageName::DEFAULT_DOMAIN || host == ImageName::INDEX_HOST || host == ImageName::API_HOST;
}

RegistryAuth RegistryAuth::from_docker_config(std::string_view registry, std::optional<std::string> folder) {
    if (!folder) {
        const char* configured = std::getenv("DOCKER_CONFIG");
        const char* home = std::getenv("HOME");
        if (configured && *configured) folder = configured;
        else if (home && *home) folder = std::string(home) + "/.docker";
        else return {};
    }
    auto document = JsonData::read_file(*folder + "/config.json");
    if (!document) return {};
    const Json* auths = JsonData::object_of(*document, "auths");
    if (!auths) return {};

    std::string wanted = lowercase(registry);
    // The three default-registry names all match each other, whichever one is asked for or stored.
    bool wants_default = names_default_registry(wanted);
    // The first matching object entry decides the result; any later entry for the same host is
    // never read.
    for (auto& [key, entry] : auths->items()) {
        std::string host = host_of_key(key);
        bool matches = wants_default ? names_default_registry(host) : host == wanted;
        if (!matches || !entry.is_object()) continue;

        std::string auth = JsonData::string_of(entry, "auth");
        if (!auth.empty()) {
            auto decoded = base64_decode(strip(auth));
            if (!decoded) return {};
            auto colon = decoded->find(':');
            // The text is split at the first colon, so the password may itself contain colons; an
            // empty username is rejected.
            if (colon == std::string::npos || colon == 0) return {};
            return RegistryAuth(decoded->substr(0, colon), decoded->substr(colon + 1));
        }
        return from_json_object(entry);
    }
    return {};
}

std::string RegistryAuth::to_string() const {
    return "RegistryAuth { Username = " + username_.value_or("") + " }";
}

}  // namespace Torka::Containers
