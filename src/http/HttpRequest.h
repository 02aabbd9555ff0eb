#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// One parsed API request: its method, its path split into decoded segments with
// an optional leading "vN.NN" version segment taken off, its query values and
// its headers. A plain value: copy it freely.
//
//   GET /v1.43/containers/json?all=1&filters=%7B%7D HTTP/1.1
//   -> method "GET", api_version "1.43", path "containers/json",
//      components {"containers", "json"}, query {"all": {"1"}, "filters": {"{}"}}
class HttpRequest {
public:
    // Header names are lowercase; a header sent more than once holds its values joined by ", ".
    using Headers = std::map<std::string, std::string, std::less<>>;
    // Every value of a query name, in the order they appeared.
    using Query = std::map<std::string, std::vector<std::string>, std::less<>>;
    using Filters = std::map<std::string, std::vector<std::string>>;

    // The value "smallest 32-bit integer" that int_value gives for a missing or invalid value.
    static constexpr int32_t MISSING_INT = INT32_MIN;

    HttpRequest() = default;
    // A request for `target` (path and query, as on the request line) with these headers
    // (names already lowercase). Used by the connection and by tests of the handlers.
    HttpRequest(std::string method, std::string_view target, Headers headers = {});

    std::string method;                      // as sent, e.g. "GET"
    std::string path;                        // segments joined by "/", no leading "/", no version
    std::vector<std::string> components;     // the decoded path segments
    std::optional<std::string> api_version;  // "1.43" for /v1.43/..., none for unversioned paths
    Query query;
    Headers headers;

    // The last value of a query name, or none.
    std::optional<std::string> value(std::string_view name) const;
    // Every value of a query name (empty when absent).
    const std::vector<std::string>& values(std::string_view name) const;
    bool has(std::string_view name) const;
    // True when the last value is "1" or "true" in any case.
    bool flag(std::string_view name) const;
    // The last value as a whole 32-bit integer with automatic base ("0x10" is 16, "010" is 8);
    // MISSING_INT when absent, not a whole number or out of range.
    int32_t int_value(std::string_view name) const;
    // The header's value (the name is matched ignoring case), or none.
    std::optional<std::string> header(std::string_view name) const;
    // The query value "filters" read as a JSON object of name -> list of texts. Arrays give
    // their string elements (other elements as their JSON text); the older object form gives
    // its member names; anything else an empty list. No value, or not an object: empty.
    Filters filters() const;
    // The client asks to switch protocols (it sent an "Upgrade" header).
    bool wants_upgrade() const;

    // Form decoding of a query name or value: "+" becomes a space, then %-escapes are
    // decoded; with an invalid escape the text keeps only the "+" replacement.
    static std::string form_decode(std::string_view text);
    // The version in a first path segment "v<decimal number>", or none.
    static std::optional<std::string> version_of_segment(std::string_view segment);
};

}  // namespace Torka::Containers
