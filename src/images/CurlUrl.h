#pragma once
#include <curl/curl.h>

#include <optional>
#include <string>

namespace Torka::Containers {

// One web address parsed by curl, for checks and for rebuilding it. Addresses are read
// leniently (any scheme, spaces kept) so that the checks, not the parser, decide what
// is refused.
class CurlUrl {
public:
    CurlUrl() : handle_(curl_url()) {}
    ~CurlUrl() { curl_url_cleanup(handle_); }
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;

    // Sets the address; once one is set, a relative `text` is resolved against it (as a
    // redirect's Location is). CURLUE_OK when it parses.
    CURLUcode set(const std::string& text);
    // Replaces one part; none removes it.
    CURLUcode set_part(CURLUPart which, const char* value);
    // One part as it stands, or none when the address has none.
    std::optional<std::string> part(CURLUPart which) const;
    // True for an http or https address with a host.
    bool is_web() const;

private:
    CURLU* handle_;  // null when curl had no memory: then every call fails
};

}  // namespace Torka::Containers
