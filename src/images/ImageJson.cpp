/*
 * Typed, all-or-nothing readers over JSON nodes. A scalar reader gives none when the node is of
 * another kind, and the list and map readers give up on the first element of the wrong kind. The
 * member readers look a name up in an object and then apply the matching reader. Two helpers cut
 * UTF-8 text by character count rather than byte count.
 */
#include "images/ImageJson.h"

#include <cmath>

namespace Torka::Containers::ImageJson {

std::optional<std::string> string_value(const Json& node) {
    if (!node.is_string()) return std::nullopt;
    return node.get<std::string>();
}

std::optional<int64_t> int_value(const Json& node) {
    if (node.is_number_integer()) return node.get<int64_t>();
    if (node.is_number_unsigned()) return static_cast<int64_t>(node.get<uint64_t>());
    if (node.is_number_float()) {
        double number = node.get<double>();
        // The bounds sit just inside the int64 range, so the cast below stays defined, and NaN and
        // infinities read as none. The cast truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
        if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> string_list(const Json& node) {
    if (!node.is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (auto& element : node) {
        if (!element.is_string()) return std::nullopt;
        result.push_back(element.get<std::string>());
    }
    return result;
}

std::optional<std::map<std::string, std::string>> string_map(const Json& node) {
    if (!node.is_object()) return std::nullopt;
    std::map<std::string, std::string> result;
    for (auto& [key, value] : node.items()) {
        if (!value.is_string()) return std::nullopt;
        result[key] = value.get<std::string>();
    }
    return result;
}

// Gives null both when the node isn't an object and when the member is missing, so the member
// readers treat a non-object like a missing name.
static const Json* member(const Json& object, const std::string& name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Json& object, const std::string& name) {
    auto* value = member(object, name);
    return value ? string_value(*value) : std::nullopt;
}

std::optional<int64_t> int_member(const Json& object, const std::string& name) {
    auto* value = member(object, name);
    return value ? int_value(*value) : std::nullopt;
}

std::optional<std::vector<std::string>> string_list_member(const Json& object, const std::string& name) {
    auto* value = member(object, name);
    return value ? string_list(*value) : std::nullopt;
}

std::optional<std::map<std::string, std::string>> string_map_member(const Json& object, const std::string& name) {
    auto* value = member(object, name);
    return value ? string_map(*value) : std::nullopt;
}

// Byte length of the first `count` UTF-8 characters (continuation bytes follow their lead).
static size_t byte_length(std::string_view text, size_t count) {
    // Each step takes one lead byte and then skips the bytes of the form 10xxxxxx. For "é1" (C3 A9
    // 31) with count 1, the position ends at 2. A count above the number of characters stops at
    // text.size(), so prefix then returns all of the text and drop_first returns an empty string.
    size_t position = 0;
    while (position < text.size() && count > 0) {
        position++;
        while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) position++;
        count--;
    }
    return position;
}

std::string prefix(std::string_view text, size_t count) { return std::string(text.substr(0, byte_length(text, count))); }

std::string drop_first(std::string_view text, size_t count) { return std::string(text.substr(byte_length(text, count))); }

}  // namespace Torka::Containers::ImageJson
