// The request loop of the registry client, its sign-in, its operations and the login
// check. The wire side lives in RegistryTransport.cpp.
#include "images/Registry.h"

#include "base/DockerError.h"
#include "base/Files.h"
#include "base/PathText.h"
#include "base/Text.h"
#include "http/HttpConnection.h"
#include "images/CurlUrl.h"
#include "images/ImageFiles.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>

namespace Torka::Containers {

namespace {

// Accepts 1 to 3 digits with no leading zero and a value up to 255: "127" and "0" pass, "007" and
// "256" don't.
bool is_decimal_octet(std::string_view text) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    if (text.size() > 1 && text[0] == '0') return false;
    // atoi cannot overflow here because at most three digits reach it.
    return std::atoi(std::string(text).c_str()) <= 255;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes are compared first, so texts of different length are never lowercased.
    return a.size() == b.size() && lowercase(a) == lowercase(b);
}

bool starts_ignoring_case(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && lowercase(text.substr(0, start.size())) == lowercase(start);
}

bool is_web_address(const std::string& text) {
    CurlUrl url;
    // Both the parse and the web-address check must pass.
    return url.set(text) == CURLUE_OK && url.is_web();
}

std::string sha256_digest(std::string_view data) { return "sha256:" + sha256_hex(data); }

}  // namespace

// ---- Small types -------------------------------------------------------------------

std::optional<std::string> Registry::Answer::value(std::string_view name) const {
    std::optional<std::string> result;
    for (auto& [header, text] : headers) {
        if (!equals_ignoring_case(header, name)) continue;
        // Repeated headers are joined in order: two WWW-Authenticate headers "a" and "b" give "a,
        // b".
        result = result ? *result + ", " + text : text;
    }
    return result;
}

Registry::Body Registry::Body::from_data(std::string content_type, std::string data) {
    Body body;
    body.content_type_ = std::move(content_type);
    body.bytes_ = std::move(data);
    return body;
}

Registry::Body Registry::Body::from_file(std::string content_type, std::string path) {
    Body body;
    body.content_type_ = std::move(content_type);
    body.path_ = std::move(path);
    return body;
}

// ---- Addresses ---------------------------------------------------------------------

bool Registry::is_loopback(std::string_view registry) {
    std::string host;
    // A bracketed host such as "[::1]:5000" yields "::1"; a missing ']' means not loopback.
    if (registry.starts_with("[")) {
        auto close = registry.find(']');
        if (close == std::string_view::npos) return false;
        host = registry.substr(1, close - 1);
    } else {
        // One colon splits host from port; two or more without brackets return false, so a bare
        // "::1" is not treated as loopback.
        auto colons = std::count(registry.begin(), registry.end(), ':');
        if (colons == 0) host = registry;
        else if (colons == 1) host = registry.substr(0, registry.find(':'));
        else return false;
    }
    // "localhost" matches in any case, with or without a port.
    if (equals_ignoring_case(host, "localhost")) return true;

    auto octets = split(host, '.');
    if (octets.size() == 4) {
        bool dotted = true;
        for (auto& octet : octets) dotted = dotted && is_decimal_octet(octet);
        if (dotted) return octets[0] == "127";
    }
    // Only a bracketed host can still contain ':' here; hosts with a zone '%' are not parsed.
    if (host.find(':') != std::string::npos && host.find('%') == std::string::npos) {
        in6_addr address;
        if (inet_pton(AF_INET6, host.c_str(), &address) == 1) return IN6_IS_ADDR_LOOPBACK(&address);
    }
    return false;
}

Registry::Registry(ImageName name, RegistryAuth auth, bool push) : name_(std::move(name)), auth_(std::move(auth)) {
    const std::string& registry = name_.registry();
    if (!name_.is_default_registry()) {
        // Registries other than the default are reached over plain HTTP only when their host is
        // loopback.
        base_address_ = (is_loopback(registry) ? "http://" : "https://") + registry;
        return;
    }
    const char* mirror = std::getenv("TORKA_DOCKERHUB_MIRROR");
    // The mirror is used only for pulls and only when the variable is non-empty; pushes always go
    // to API_HOST over HTTPS.
    if (!push && mirror && *mirror) base_address_ = std::string("http://") + mirror;
    else base_address_ = std::string("https://") + ImageName::API_HOST;
}

// ---- Sign-in -----------------------------------------------------------------------

bool Registry::realm_may_see_credentials(const std::string& realm, const std::string& base_address) {
    CurlUrl token, registry;
    // Either address failing to parse as a web address withholds the credentials.
    if (token.set(realm) != CURLUE_OK || !token.is_web() || registry.set(base_address) != CURLUE_OK ||
        !registry.is_web())
        return false;
    // An https realm may receive credentials whatever its host.
    if (lowercase(token.part(CURLUPART_SCHEME).value_or("")) == "https") return true;
    // Plain HTTP only to the registry's own host (a local registry and its token service
    // on another port of it), never to any other.
    return lowercase(token.part(CURLUPART_HOST).value_or("")) == lowercase(registry.part(CURLUPART_HOST).value_or(""));
}

std::map<std::string, std::string> Registry::challenge_parameters(std::string_view challenge) {
    // The pairs name="value" where name is a run of word characters, as a search for
    // (\w+)="([^"]*)" finds them from left to right.
    auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::map<std::string, std::string> pairs;
    size_t position = 0;
    while (position < challenge.size()) {
        // Characters outside a name are skipped one at a time.
        if (!is_word(challenge[position])) {
            position++;
            continue;
        }
        size_t end = position;
        while (end < challenge.size() && is_word(challenge[end])) end++;
        if (end + 1 < challenge.size() && challenge[end] == '=' && challenge[end + 1] == '"') {
            size_t close = challenge.find('"', end + 2);
            // An unterminated quote ends parsing, keeping the pairs found so far.
            if (close == std::string_view::npos) break;
            // A name that appears twice keeps its last value.
            pairs[std::string(challenge.substr(position, end - position))] =
                std::string(challenge.substr(end + 2, close - end - 2));
            position = close + 1;
        } else {
            position = end;
        }
    }
    return pairs;
}

void Registry::sign_in(const std::string& challenge) {
    std::string familiar = name_.familiar_repository();
    // "Basic" must be the whole scheme word: "Basic", "Basic realm=..." or "Basic,", never
    // "Basicx".
    if (starts_ignoring_case(challenge, "Basic") &&
        (challenge.size() == 5 || challenge[5] == ' ' || challenge[5] == ',')) {
        // Without a username the error is raised before any request is sent.
        if (!auth_.username())
            throw DockerError(401, "pull access denied for " + familiar + ": the registry needs an account; docker login " +
                                       name_.registry() + " first");
        // The header is kept in authorization, which send() puts on its second attempt; a missing
        // password becomes empty.
        authorization = "Basic " + base64_encode(*auth_.username() + ":" + auth_.password().value_or(""));
        return;
    }
    if (starts_ignoring_case(challenge, "Bearer ")) {
        auto pairs = challenge_parameters(challenge);
        CurlUrl realm;
        // The realm must be present and parse as a web address, or the sign-in fails with 500.
        if (!pairs.contains("realm") || realm.set(pairs["realm"]) != CURLUE_OK || !realm.is_web())
            throw DockerError(500, "The registry's sign-in has no address.");
        std::string service = pairs.contains("service") ? pairs["service"] : "";
        // Without a scope in the challenge, pull access to this repository is asked for.
        std::string scope = pairs.contains("scope") ? pairs["scope"] : "repository:" + name_.repository() + ":pull";
        // Several scopes (a mount needs pull access to the source repository too) arrive
        // separated by spaces and go to the token service as one parameter each.
        std::string query = "service=" + uri_escape(service);
        for (auto& one : split(scope, ' '))
            if (!one.empty()) query += "&scope=" + uri_escape(one);
        // Any query the realm already had is replaced, and its fragment is removed next.
        realm.set_part(CURLUPART_QUERY, query.c_str());
        realm.set_part(CURLUPART_FRAGMENT, nullptr);

        Request request;
        request.method = "GET";
        request.address = realm.part(CURLUPART_URL).value_or("");
        // The registry names the realm: credentials go only where they can't be read on
        // the way or by a host the user didn't sign in to.
        if (auth_.username() && realm_may_see_credentials(request.address, base_address_))
            request.authorization =
                "Basic " + base64_encode(*auth_.username() + ":" + auth_.password().value_or(""));
        // The token request goes through data_task directly, not send(), so a 401 here starts no
        // further sign-in.
        Answer answer = data_task(request);

        std::optional<std::string> token;
        if (answer.status_code == 200) {
            auto document = JsonData::parse(answer.data);
            if (document && document->is_object()) {
                token = JsonData::optional_string_of(*document, "token");
                // "token" is preferred; "access_token" is the fallback.
                if (!token) token = JsonData::optional_string_of(*document, "access_token");
            }
        }
        // Any non-200 status, unparsable body or missing token ends here.
        if (!token) throw DockerError(401, "The registry refused the sign-in for " + familiar + ".");
        authorization = "Bearer " + *token;
        return;
    }
    // Only the first 60 characters of an unknown challenge go into the message.
    throw DockerError(500, "The registry asks for a sign-in Torka doesn't know: " + challenge.substr(0, 60));
}

// ---- The request loop --------------------------------------------------------------

void Registry::fail_for_status(int status, bool pulling) const {
    std::string familiar = name_.familiar_repository();
    // On GET or HEAD both 401 and 403 are reported as a 404 "pull access denied"; on other methods
    // as a 403.
    if (status == 401 || status == 403) {
        if (pulling)
            throw DockerError(404, "pull access denied for " + familiar +
                                       ", repository does not exist or may require 'docker login'");
        // The default registry is left out of the login hint.
        std::string registry = name_.is_default_registry() ? "" : name_.registry();
        throw DockerError(403, "denied: requested access to the resource is denied; docker login " + registry +
                                   " with an account that can push to " + familiar);
    }
    if (status == 404) {
        if (pulling) throw DockerError(404, "manifest for " + name_.familiar() + " not found: manifest unknown");
        throw DockerError(404, "The registry " + name_.registry() + " has no repository " + familiar + " to push to.");
    }
    // A rate limit is reported as 500.
    if (status == 429)
        throw DockerError(500, "toomanyrequests: the registry limits pulls; try again later, or docker login");
    throw DockerError(500, "The registry answered " + std::to_string(status) + " for " + name_.familiar() + ".");
}

Registry::Answer Registry::send(const std::string& path, const PerformFunc& perform, const std::string& method,
                                std::optional<std::string> accept, std::optional<std::string> url,
                                const std::set<int>& allow, const Body* body) {
    // pulling only chooses the wording of errors in fail_for_status.
    bool pulling = method == "GET" || method == "HEAD";
    // An explicit url, such as an upload address, replaces the repository path entirely.
    std::string address = url ? *url : base_address_ + "/v2/" + name_.repository() + "/" + path;
    // The address is checked before any request is made.
    if (!is_web_address(address))
        throw DockerError(500, "The registry " + name_.registry() + " can't be reached: " + base_address_ +
                                   " isn't an address.");

    Answer answer;
    // At most two attempts: the second only after a 401 carrying a challenge; a second 401, or one
    // without a challenge, goes to the status check.
    for (int attempt = 1;; attempt++) {
        // The request is rebuilt each attempt so that it carries the authorization sign_in just
        // stored.
        Request request{method, address, accept, authorization, body};
        answer = perform(request);
        if (answer.status_code == 401 && attempt == 1) {
            if (auto challenge = answer.value("WWW-Authenticate")) {
                sign_in(*challenge);
                continue;
            }
        }
        break;
    }
    int status = answer.status_code;
    // Statuses in allow return even when not 2xx, as has_blob does with 404.
    if (allow.contains(status) || (status >= 200 && status <= 299)) return answer;
    // fail_for_status always throws, so this function never falls off its end.
    fail_for_status(status, pulling);
}

// ---- Operations --------------------------------------------------------------------

Registry::Answer Registry::fetch(const std::string& path, std::optional<std::string> accept) {
    // Reads the body into memory through data_task.
    return send(path, [this](const Request& request) { return data_task(request); }, "GET", std::move(accept));
}

Registry::Manifest Registry::get_manifest(const std::string& reference) {
    Answer answer = fetch("manifests/" + reference, std::string(MANIFEST_ACCEPT));
    auto document = JsonData::parse(answer.data);
    if (!document || !document->is_object()) throw DockerError(500, "The registry's manifest isn't JSON.");
    // The digest is computed from the bytes received.
    std::string computed = sha256_digest(answer.data);
    // Only a digest reference can be verified; a tag such as "latest" is taken as sent.
    if (reference.starts_with("sha256:") && computed != reference)
        throw DockerError(500, "The registry sent " + reference + " with the wrong contents.");
    Manifest manifest;
    manifest.json = std::move(*document);
    // The digest of the bytes received, whatever a Docker-Content-Digest header claims:
    // it becomes a repo digest that later pulls trust.
    manifest.digest = computed;
    manifest.media_type = answer.value("Content-Type").value_or("");
    manifest.size = static_cast<int32_t>(answer.data.size());
    manifest.data = std::move(answer.data);
    return manifest;
}

std::string Registry::blob(const std::string& digest) {
    Answer answer = fetch("blobs/" + digest, std::nullopt);
    // A mismatch throws, so unverified bytes are never returned.
    if (sha256_digest(answer.data) != digest)
        throw DockerError(500, "The registry sent " + digest + " with the wrong contents.");
    return std::move(answer.data);
}

void Registry::download(const std::string& digest, const std::string& target, OnBytesFunc on_bytes, StopFunc stop) {
    // For target "/d/abc" the part file is "/d/.abc.<random>.part": hidden and in the same folder.
    std::string temporary = join_path(folder_of(target), "." + name_of(target)) + "." + random_hex(4) + ".part";
    try {
        Answer answer = send(
            "blobs/" + digest,
            [&](const Request& request) { return download_task(request, temporary, on_bytes, stop); }, "GET");
        // The download task sets file only when the body went to a file; without it nothing is
        // placed.
        if (!answer.file) throw DockerError(500, "The registry " + name_.registry() + " gave no answer.");
        // answer.digest is bare hex, so "sha256:" is prefixed before comparing.
        if ("sha256:" + answer.digest != digest)
            throw DockerError(500, "The registry sent layer " + digest + " with the wrong contents.");
        // The target is written only after the digest matched.
        place_file(temporary, target);
    } catch (...) {
        // Any failure, including a mismatch, deletes the part file and rethrows.
        ImageFiles::try_delete(temporary);
        throw;
    }
    // The part file is deleted on the success path too, so only the target remains.
    ImageFiles::try_delete(temporary);
}

bool Registry::has_blob(const std::string& digest) {
    // 404 is allowed, so a missing blob returns false instead of throwing; other failures still
    // throw.
    Answer answer = send(
        "blobs/" + digest, [this](const Request& request) { return data_task(request); }, "HEAD", std::nullopt,
        std::nullopt, {404});
    // A 2xx other than 200 also counts as absent.
    return answer.status_code == 200;
}

std::string Registry::upload_address(const Answer& started) const {
    auto location = started.value("Location");
    std::string address;
    // A relative Location such as "/v2/r/blobs/uploads/u1" is joined to the base address.
    if (location) address = location->starts_with("/") ? base_address_ + *location : *location;
    if (!location || !is_web_address(address))
        throw DockerError(500, "The registry " + name_.registry() + " gave no address for the upload.");
    return address;
}

std::optional<std::string> Registry::mount(const std::string& digest, const std::string& from_repository) {
    Answer answer = send("blobs/uploads/?mount=" + uri_escape(digest) + "&from=" + uri_escape(from_repository),
                         [this](const Request& request) { return data_task(request); }, "POST");
    // 201 means the registry mounted the blob; any other accepted status must carry an upload
    // Location.
    if (answer.status_code == 201) return std::nullopt;
    return upload_address(answer);
}

void Registry::upload(const std::string& digest, const std::string& file, const std::optional<std::string>& opened) {
    auto in_memory = [this](const Request& request) { return data_task(request); };
    // An address opened by mount() is reused; otherwise a POST opens a new upload.
    std::string address = opened ? *opened : upload_address(send("blobs/uploads/", in_memory, "POST"));

    auto fragment = address.find('#');
    std::string before_fragment = address.substr(0, fragment);
    auto question = before_fragment.find('?');
    std::string joiner = question == std::string::npos ? "?" : question + 1 == before_fragment.size() ? "" : "&";
    std::string put_address = before_fragment + joiner + "digest=" + uri_escape(digest);

    Body body = Body::from_file("application/octet-stream", file);
    // The whole file goes in one PUT; path is empty because url replaces it.
    send("", in_memory, "PUT", std::nullopt, put_address, {}, &body);
}

std::string Registry::put_manifest(const std::string& data, const std::string& media_type,
                                   const std::string& reference) {
    Body body = Body::from_data(media_type, data);
    send("manifests/" + reference, [this](const Request& request) { return data_task(request); }, "PUT",
         std::nullopt, std::nullopt, {}, &body);
    // The digest of what was sent, not what the registry says it is.
    return sha256_digest(data);
}

// The answer is discarded: send() throws on a refused or failed request, which is the check.
void Registry::login() { fetch("manifests/latest", std::string(MANIFEST_ACCEPT)); }

// ---- POST /auth --------------------------------------------------------------------

Json Registry::authenticate(const Json& options) {
    std::string server = JsonData::string_of(options, "serveraddress");
    RegistryAuth auth(JsonData::optional_string_of(options, "username"),
                      JsonData::optional_string_of(options, "password"));

    std::string host;
    // An empty address, or any that contains DEFAULT_DOMAIN, means the default registry.
    if (server.empty() || server.find(ImageName::DEFAULT_DOMAIN) != std::string::npos) {
        host = ImageName::DEFAULT_DOMAIN;
    } else {
        // A scheme is added so that a bare "host:port" parses.
        std::string text = server.find("://") == std::string::npos ? "https://" + server : server;
        CurlUrl url;
        CURLUcode code = url.set(text);
        if (code == CURLUE_OUT_OF_MEMORY) throw std::runtime_error("no memory for an address");
        // Parse failures surface as invalid_argument carrying curl's message.
        if (code != CURLUE_OK) throw std::invalid_argument(curl_url_strerror(code));
        host = url.part(CURLUPART_HOST).value_or("");
        // The port stays: a registry on its own port is only reachable there.
        std::string port = url.part(CURLUPART_PORT).value_or("");
        if (!host.empty() && !port.empty()) host += ":" + port;
        // When no host can be read, the text as given is used.
        if (host.empty()) host = server;
    }

    // The probe targets library/hello-world on the chosen host.
    std::string probe = host == ImageName::DEFAULT_DOMAIN ? "library/hello-world" : host + "/library/hello-world";
    try {
        // push is false here, so with a mirror set the default registry's probe goes to the
        // mirror.
        Registry(ImageName(probe), auth, false).login();
    } catch (const DockerError&) {
        // Every DockerError, including 404 or 429, is reported as wrong credentials; other
        // exceptions propagate.
        throw DockerError(401, "Get \"https://" + host + "/v2/\": unauthorized: incorrect username or password");
    }
    Json answer = Json::object();
    answer["Status"] = "Login Succeeded";
    answer["IdentityToken"] = "";
    return answer;
}

void Registry::authenticate(const Json& options, HttpConnection& connection) {
    // Only the success answer is written here; errors from authenticate propagate to the caller.
    connection.respond_json(200, authenticate(options));
}

}  // namespace Torka::Containers
