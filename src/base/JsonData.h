#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// Every JSON value of the engine keeps its members in insertion order, which the
// API's answers depend on; use map_object where byte order of keys is wanted.
using Json = nlohmann::ordered_json;

// Helpers over JSON nodes. Readers never throw: a missing member or one of the
// wrong type gives the default.
namespace JsonData {

// None for empty or invalid input.
std::optional<Json> parse(std::string_view text);
std::optional<Json> parse_text(std::string_view text);

std::string text(const Json& node);  // compact JSON
std::string line(const Json& node);  // compact JSON followed by "\n"

// Typed member readers. `object` may be any node; a non-object gives the default.
std::string string_of(const Json& object, const std::string& name, const std::string& fallback = "");
std::optional<std::string> optional_string_of(const Json& object, const std::string& name);
// An integer member, a floating-point member cut to its integer part, or a string
// member holding a whole integer with automatic base ("0x" hex, leading "0" octal).
int64_t int_of(const Json& object, const std::string& name, int64_t fallback = 0);
double double_of(const Json& object, const std::string& name, double fallback = 0);
bool bool_of(const Json& object, const std::string& name, bool fallback = false);
// The member when it is an object/array, else none.
const Json* object_of(const Json& object, const std::string& name);
const Json* array_of(const Json& object, const std::string& name);
// The string elements of an array node (other elements are skipped).
std::vector<std::string> strings(const Json& array);
std::vector<std::string> strings_of(const Json& object, const std::string& name);
// The string members of an object member.
std::map<std::string, std::string> string_map(const Json& object, const std::string& name);

// Node makers.
Json string_node(const std::optional<std::string>& value);  // null for none
inline Json int_node(int64_t value) { return Json(value); }
inline Json double_node(double value) { return Json(value); }
inline Json bool_node(bool value) { return Json(value); }
inline Json null_node() { return Json(nullptr); }
inline Json object_node() { return Json::object(); }
inline Json array_node() { return Json::array(); }
Json string_array(const std::vector<std::string>& values);
Json map_object(const std::map<std::string, std::string>& values);  // keys in byte order

// Deep copies (nlohmann values are values; these exist for readability at call sites).
inline Json copy(const Json& node) { return node; }

// Replaces `path` atomically with the compact JSON of `node`: a temporary file in
// the same folder, written, flushed to disk and renamed over `path` (mode 0600),
// then the folder is synced so the rename survives a crash. Throws std::system_error.
void write_atomically(const std::string& path, const Json& node);
// Same for raw bytes.
void write_file_atomically(const std::string& path, std::string_view data, unsigned mode = 0600);
// The parsed file, or none when it is missing, unreadable, empty or not JSON.
std::optional<Json> read_file(const std::string& path);

}  // namespace JsonData
}  // namespace Torka::Containers
