/*
 * Wraps curl's URL handle so addresses can be parsed leniently, edited part by part and read back
 * as strings; each call first checks for a null handle.
 */
#include "images/CurlUrl.h"

#include "base/Text.h"

namespace Torka::Containers {

CURLUcode CurlUrl::set(const std::string& text) {
    if (!handle_) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(handle_, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
}

CURLUcode CurlUrl::set_part(CURLUPart which, const char* value) {
    if (!handle_) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(handle_, which, value, 0);
}

std::optional<std::string> CurlUrl::part(CURLUPart which) const {
    char* value = nullptr;
    // curl hands back a string it allocated; it is copied, then released with curl_free, so
    // callers never own curl memory.
    if (!handle_ || curl_url_get(handle_, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string result = value;
    curl_free(value);
    return result;
}

bool CurlUrl::is_web() const {
    std::string scheme = lowercase(part(CURLUPART_SCHEME).value_or(""));
    return (scheme == "http" || scheme == "https") && !part(CURLUPART_HOST).value_or("").empty();
}

}  // namespace Torka::Containers
