/*
 * Turns a create request's JSON body into SandboxOptions and checks sandbox names. Text is first
 * decoded by code_points, a strict UTF-8 decoder, so length limits count code points and malformed
 * bytes are refused. letter_or_digit classifies names through a lazily opened C.UTF-8 locale.
 * number_in and read_number range-check each numeric member. Every failure leaves by throwing a
 * 400 DockerError built by refused, so from_json either returns complete options or none.
 */
#include "sandboxes/SandboxOptions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <locale.h>
#include <wctype.h>

#include "engine/ContainerSettings.h"
#include "sandboxes/SandboxError.h"

namespace Torka::Containers {
namespace {

// Both limits count code points, not bytes: an image of 512 two-byte characters (1024 bytes) still
// passes.
constexpr size_t IMAGE_MOST = 512;
constexpr size_t NAME_MOST = 64;

// The code points of valid UTF-8 text (no overlong forms, surrogates or values past
// U+10FFFF), or none.
std::optional<std::u32string> code_points(std::string_view text) {
    std::u32string points;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t length;
        char32_t point, least;
        // `least` is the smallest code point that needs this many bytes, so overlong forms fail at
        // the range check below: C0 80 decodes to 0, which is below 0x80 and refused.
        if (lead < 0x80) length = 1, point = lead, least = 0;
        else if ((lead & 0xE0) == 0xC0) length = 2, point = lead & 0x1F, least = 0x80;
        else if ((lead & 0xF0) == 0xE0) length = 3, point = lead & 0x0F, least = 0x800;
        else if ((lead & 0xF8) == 0xF0) length = 4, point = lead & 0x07, least = 0x10000;
        else return std::nullopt;
        // A sequence cut off by the end of the text, such as a lone E2, is refused rather than
        // read past the end.
        if (text.size() - i < length) return std::nullopt;
        for (size_t k = 1; k < length; k++) {
            auto next = static_cast<unsigned char>(text[i + k]);
            // Every continuation byte must have the form 10xxxxxx; each one adds six bits to the
            // point.
            if ((next & 0xC0) != 0x80) return std::nullopt;
            point = (point << 6) | (next & 0x3F);
        }
        // Lead bytes F5 to F7 pass the length test but decode past U+10FFFF and fail here, as does
        // F4 90 80 80 (0x110000).
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
        points += point;
        i += length;
    }
    return points;
}

// A Unicode letter or digit. The engine runs in the C locale, whose classes know only
// ASCII, so the question goes to the C.UTF-8 locale; without it, only ASCII counts.
bool letter_or_digit(char32_t point) {
    // Opened once, on the first call, and kept for the life of the process; newlocale gives a null
    // locale when C.UTF-8 isn't installed.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // ASCII never reaches the wide-character classes; without the UTF-8 locale every non-ASCII
    // point is refused.
    if (point < 0x80 || !utf8) return point < 0x80 && std::isalnum(static_cast<int>(point));
    return iswalnum_l(static_cast<wint_t>(point), utf8) != 0;
}

// A JSON integer, or a floating-point value cut to its integer part, inside [low, high].
// The range is checked before any conversion, so huge values can't wrap into it.
std::optional<int> number_in(const Json& value, int low, int high) {
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        // The comparison with `high` comes first, so a value above INT64_MAX never reaches the
        // signed cast for the `low` test.
        if (number > static_cast<uint64_t>(high) || static_cast<int64_t>(number) < low) return std::nullopt;
        return static_cast<int>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<int64_t>();
        if (number < low || number > high) return std::nullopt;
        return static_cast<int>(number);
    }
    if (value.is_number_float()) {
        // Truncation goes toward zero: 0.9 becomes 0 and fails a low bound of 1, and -0.5 becomes
        // -0.0, which passes a low bound of 0.
        double number = std::trunc(value.get<double>());
        if (!(number >= low && number <= high)) return std::nullopt;  // NaN fails too
        return static_cast<int>(number);
    }
    return std::nullopt;
}

DockerError refused(const std::string& message) { return sandbox_error(DockerError::BAD_REQUEST, message); }

// Reads the number member `key` into `field` when present.
void read_number(const Json& body, const char* key, int low, int high, int& field) {
    // An absent member leaves the field at its default from the struct; a present null or string
    // is refused because number_in gives none.
    auto member = body.find(key);
    if (member == body.end()) return;
    auto number = number_in(*member, low, high);
    // With cpus limited to 1 to 8, the message reads "cpus is a number from 1 to 8.".
    if (!number)
        throw refused(std::string(key) + " is a number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ".");
    field = *number;
}

}  // namespace

bool SandboxOptions::valid_name(std::string_view name) {
    auto points = code_points(name);
    // Empty text or invalid UTF-8 is refused before any character is classified; the 64 limit
    // counts code points.
    if (!points || points->empty() || points->size() > NAME_MOST) return false;
    return std::all_of(points->begin(), points->end(), [](char32_t point) {
        return point == '-' || point == '_' || point == '.' || letter_or_digit(point);
    });
}

SandboxOptions SandboxOptions::from_json(const Json& body) {
    return from_json(body, ContainerSettings::host_processors());
}

SandboxOptions SandboxOptions::from_json(const Json& body, int host_processors) {
    // Without this, an array or a string would be answered as if it only lacked its image.
    if (!body.is_object())
        throw refused("A sandbox's options are a JSON object, such as {\"image\": \"python:3.13\"}.");

    SandboxOptions options;
    auto image = body.find("image");
    // A non-string image yields no points, so a missing, mistyped, empty or overlong image all get
    // the same refusal.
    auto image_points = image != body.end() && image->is_string() ? code_points(image->get_ref<const std::string&>())
                                                                   : std::nullopt;
    if (!image_points || image_points->empty() || image_points->size() > IMAGE_MOST)
        throw refused("Say which image the sandbox starts from: image, such as node:22 or python:3.13.");
    options.image = image->get<std::string>();

    // This loop runs after the image check, so a body lacking its image and also holding an
    // unknown member is refused for the image.
    for (auto& [key, value] : body.items()) {
        if (std::find(KNOWN.begin(), KNOWN.end(), key) == KNOWN.end())
            throw refused("A sandbox has no option \u201c" + key + "\u201d.");
    }

    if (auto platform = body.find("platform"); platform != body.end()) {
        // The string type is tested first; comparing a number or object with the literals would
        // otherwise simply read as unequal and give the same refusal, only less directly.
        if (!platform->is_string() || (*platform != "linux/arm64" && *platform != "linux/amd64"))
            throw refused("platform is linux/arm64 or linux/amd64.");
        options.platform = platform->get<std::string>();
    }

    if (auto name = body.find("name"); name != body.end()) {
        if (!name->is_string() || !valid_name(name->get_ref<const std::string&>()))
            throw refused("A sandbox's name has 1 to 64 letters, digits, - _ and .");
        options.name = name->get<std::string>();
    }

    // std::max keeps the range non-empty: a host reporting 0 processors still allows cpus 1, where
    // [1, 0] would refuse every value.
    read_number(body, "cpus", 1, std::max(host_processors, 1), options.cpus);
    read_number(body, "memoryMB", 512, 131072, options.memory_mb);
    read_number(body, "diskGB", 4, 512, options.disk_gb);
    if (auto network = body.find("network"); network != body.end()) {
        if (!network->is_string() || (*network != "off" && *network != "internet"))
            throw refused("network is off (the default: no network) or internet (public addresses only, not this "
                          "PC or its local network).");
        options.network = network->get<std::string>();
    }
    read_number(body, "idleSeconds", 60, 86400, options.idle_seconds);
    read_number(body, "lifetimeSeconds", 60, 604800, options.lifetime_seconds);
    return options;
}

}  // namespace Torka::Containers
