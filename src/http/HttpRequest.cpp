/*
 * Parses a request target into decoded path segments, an optional API version and a multimap of
 * query values, and answers lookups on them. The constructor splits the target at the first "?",
 * then splits the path at "/" before unescaping each segment. A leading "v<number>" segment moves
 * into api_version, and the remaining segments are rejoined as path. The query is split at "&" and
 * "=" with form decoding, and the accessors read the last value stored under a name.
 */
#include "http/HttpRequest.h"

#include "base/JsonData.h"
#include "base/Text.h"
#include "http/JsonNesting.h"

#include <charconv>
#include <cmath>
#include <strings.h>

namespace Torka::Containers {

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal floating-point number: optional sign, digits with an optional
// fraction (or a fraction alone), optional exponent. No hexadecimal, no "inf"/"nan",
// no white space, nothing after it.
static bool is_decimal_number(std::string_view text) {
    size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    size_t digits = 0;
    while (i < n && is_digit(text[i])) i++, digits++;
    if (i < n && text[i] == '.') {
        i++;
        while (i < n && is_digit(text[i])) i++, digits++;
    }
    // A digit is needed before or after the point: "1." and ".5" pass, while "+", "." and "-."
    // fail here.
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < n && (text[i] == '+' || text[i] == '-')) i++;
        size_t exponent_digits = 0;
        while (i < n && is_digit(text[i])) i++, exponent_digits++;
        // "1e" and "1e+" end without exponent digits and fail.
        if (exponent_digits == 0) return false;
    }
    return i == n;
}

std::optional<std::string> HttpRequest::version_of_segment(std::string_view segment) {
    // A bare "v" is too short; "v1.43" leaves the number "1.43".
    if (segment.size() < 2 || segment[0] != 'v') return std::nullopt;
    std::string_view number = segment.substr(1);
    if (!is_decimal_number(number)) return std::nullopt;
    // from_chars takes no "+"; the grammar check above already vouched for the rest.
    std::string_view digits = number[0] == '+' ? number.substr(1) : number;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An exponent too large for a double, as in "v1e999", fails here. Otherwise the text is
    // returned as written, so "v1.430" yields "1.430".
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return std::string(number);
}

std::string HttpRequest::form_decode(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    // Without a "%" there is nothing to unescape, so the call is skipped.
    if (spaced.find('%') == std::string::npos) return spaced;
    auto decoded = uri_unescape(spaced);
    return decoded ? std::move(*decoded) : spaced;
}

HttpRequest::HttpRequest(std::string method_, std::string_view target, Headers headers_)
    : method(std::move(method_)), headers(std::move(headers_)) {
    std::string_view path_text = target, query_text;
    if (auto mark = target.find('?'); mark != std::string_view::npos) {
        path_text = target.substr(0, mark);
        query_text = target.substr(mark + 1);
    }

    // Segments are split before unescaping, so an escaped "/" stays inside its segment.
    size_t from = 0;
    // "<=" makes the text after the last slash a segment too. "/v1.43/containers/json" yields "",
    // "v1.43", "containers" and "json", and the empty one is dropped below, as are those from "//"
    // or a trailing slash.
    while (from <= path_text.size()) {
        size_t slash = path_text.find('/', from);
        if (slash == std::string_view::npos) slash = path_text.size();
        std::string_view segment = path_text.substr(from, slash - from);
        if (!segment.empty()) {
            if (segment.find('%') == std::string_view::npos) {
                components.emplace_back(segment);
            } else {
                auto decoded = uri_unescape(segment);
                // A segment whose escapes don't decode is kept as sent.
                components.push_back(decoded ? std::move(*decoded) : std::string(segment));
            }
        }
        from = slash + 1;
    }
    if (!components.empty()) {
        // Only the first segment is checked, so "/containers/v1" keeps "v1" in the path.
        if (auto version = version_of_segment(components.front())) {
            api_version = std::move(version);
            components.erase(components.begin());
        }
    }
    for (size_t i = 0; i < components.size(); i++) {
        if (i) path += '/';
        path += components[i];
    }

    from = 0;
    while (from < query_text.size()) {
        size_t amp = query_text.find('&', from);
        if (amp == std::string_view::npos) amp = query_text.size();
        std::string_view part = query_text.substr(from, amp - from);
        from = amp + 1;
        // Runs like "a=1&&b" or a trailing "&" give empty parts, which are skipped.
        if (part.empty()) continue;
        auto equals = part.find('=');
        std::string name = form_decode(part.substr(0, equals));
        // A name without "=" gets an empty value: "?all" stores {"all": {""}}, so has("all") is
        // true but flag("all") is false.
        std::string value = equals == std::string_view::npos ? std::string() : form_decode(part.substr(equals + 1));
        // Repeated names append in order: "a=1&a=2" stores {"1", "2"}, and value("a") gives "2".
        query[std::move(name)].push_back(std::move(value));
    }
}

std::optional<std::string> HttpRequest::value(std::string_view name) const {
    auto found = query.find(name);
    if (found == query.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

const std::vector<std::string>& HttpRequest::values(std::string_view name) const {
    // The static empty vector keeps the returned reference valid when the name is absent.
    static const std::vector<std::string> none;
    auto found = query.find(name);
    return found == query.end() ? none : found->second;
}

bool HttpRequest::has(std::string_view name) const { return query.find(name) != query.end(); }

bool HttpRequest::flag(std::string_view name) const {
    auto found = query.find(name);
    if (found == query.end() || found->second.empty()) return false;
    const std::string& last = found->second.back();
    // "TRUE" and "1" count as set; "yes" and "on" do not.
    return last == "1" || strcasecmp(last.c_str(), "true") == 0;
}

int32_t HttpRequest::int_value(std::string_view name) const {
    auto found = query.find(name);
    if (found == query.end() || found->second.empty()) return MISSING_INT;
    const std::string& last = found->second.back();
    // A NUL would end the number early for the C parser and let "12\0x" pass as 12.
    if (last.find('\0') != std::string::npos) return MISSING_INT;
    auto parsed = parse_whole_int32(last);
    return parsed ? *parsed : MISSING_INT;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    // The lookup name is lowercased because stored header names are lowercase.
    auto found = headers.find(lowercase(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

HttpRequest::Filters HttpRequest::filters() const {
    Filters result;
    auto text = value("filters");
    // The depth scan runs before parsing; text nested too deeply gets the same empty result as
    // text that isn't an object.
    if (!text || json_nests_deeper_than(*text, MAX_CLIENT_JSON_DEPTH)) return result;
    auto parsed = JsonData::parse(*text);
    if (!parsed || !parsed->is_object()) return result;
    for (const auto& [name, node] : parsed->items()) {
        // operator[] creates the entry first, so a name whose value is a string or number still
        // appears, with an empty list.
        auto& list = result[name];
        if (node.is_array()) {
            for (const auto& element : node)
                list.push_back(element.is_string() ? element.get<std::string>() : JsonData::text(element));
        } else if (node.is_object()) {
            for (const auto& member : node.items()) list.push_back(member.key());
        }
    }
    return result;
}

// Only the header's presence counts, whatever its value.
bool HttpRequest::wants_upgrade() const { return headers.find("upgrade") != headers.end(); }

}  // namespace Torka::Containers
