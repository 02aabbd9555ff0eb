#pragma once
#include "base/JsonData.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers {

// Strict typed readers over JSON nodes for image documents and records: a value of
// the wrong kind reads as none, and a list or map with one wrong element reads as none
// as a whole.
namespace ImageJson {

std::optional<std::string> string_value(const Json& node);
// A JSON integer, or a floating-point number truncated to an integer.
std::optional<int64_t> int_value(const Json& node);
std::optional<std::vector<std::string>> string_list(const Json& node);
std::optional<std::map<std::string, std::string>> string_map(const Json& node);

// The member `name` of an object node read as above; none when missing.
std::optional<std::string> string_member(const Json& object, const std::string& name);
std::optional<int64_t> int_member(const Json& object, const std::string& name);
std::optional<std::vector<std::string>> string_list_member(const Json& object, const std::string& name);
std::optional<std::map<std::string, std::string>> string_map_member(const Json& object, const std::string& name);

// The first `count` UTF-8 characters of `text`, and `text` without them.
std::string prefix(std::string_view text, size_t count);
std::string drop_first(std::string_view text, size_t count);

}  // namespace ImageJson
}  // namespace Torka::Containers
