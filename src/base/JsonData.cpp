/*
 * Thin helpers over nlohmann ordered_json: parsing without exceptions, compact serialising, typed
 * member readers that fall back to a default, node builders and atomic file replacement. Every
 * reader goes through member, which yields null for a non-object or an absent name, so wrong
 * shapes never throw. read_file and write_atomically tie the parser and serialiser to disk.
 * write_file_atomically carries out the temporary-file, fsync, rename and folder-sync sequence.
 */
#include "base/JsonData.h"

#include "base/Files.h"
#include "base/PathText.h"
#include "base/Text.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers::JsonData {

std::optional<Json> parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The null callback and a false allow_exceptions make a syntax error yield a discarded value
    // instead of throwing; that is the only failure signal checked below.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<Json> parse_text(std::string_view text) { return parse(text); }

std::string text(const Json& node) {
    // Indent -1 gives a single line. The replace handler substitutes U+FFFD for invalid UTF-8 in
    // strings instead of throwing, so dumping client bytes does not fail.
    return node.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string line(const Json& node) { return text(node) + "\n"; }

static const Json* member(const Json& object, const std::string& name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    if (found == object.end()) return nullptr;
    return &*found;
}

std::string string_of(const Json& object, const std::string& name, const std::string& fallback) {
    auto* value = member(object, name);
    if (!value || !value->is_string()) return fallback;
    return value->get<std::string>();
}

std::optional<std::string> optional_string_of(const Json& object, const std::string& name) {
    auto* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

int64_t int_of(const Json& object, const std::string& name, int64_t fallback) {
    auto* value = member(object, name);
    if (!value) return fallback;
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_unsigned()) return static_cast<int64_t>(value->get<uint64_t>());
    if (value->is_number_float()) {
        double number = value->get<double>();
        if (!std::isfinite(number)) return fallback;
        // 9.2e18 stays just under the int64 limit (about 9.223e18), so the cast below is defined;
        // larger magnitudes give the fallback. The cast truncates toward zero: 3.9 gives 3 and
        // -3.9 gives -3.
        if (number >= 9.2e18 || number <= -9.2e18) return fallback;
        return static_cast<int64_t>(number);
    }
    if (value->is_string()) {
        // Per the header, a string such as "0x1F" gives 31; a string that is not a whole integer
        // falls through to the fallback.
        auto parsed = parse_whole_integer(value->get<std::string>());
        if (parsed) return *parsed;
    }
    return fallback;
}

double double_of(const Json& object, const std::string& name, double fallback) {
    auto* value = member(object, name);
    if (!value || !value->is_number()) return fallback;
    return value->get<double>();
}

bool bool_of(const Json& object, const std::string& name, bool fallback) {
    auto* value = member(object, name);
    if (!value || !value->is_boolean()) return fallback;
    return value->get<bool>();
}

const Json* object_of(const Json& object, const std::string& name) {
    auto* value = member(object, name);
    return value && value->is_object() ? value : nullptr;
}

const Json* array_of(const Json& object, const std::string& name) {
    auto* value = member(object, name);
    return value && value->is_array() ? value : nullptr;
}

std::vector<std::string> strings(const Json& array) {
    std::vector<std::string> result;
    if (!array.is_array()) return result;
    for (auto& element : array)
        if (element.is_string()) result.push_back(element.get<std::string>());
    return result;
}

std::vector<std::string> strings_of(const Json& object, const std::string& name) {
    auto* value = array_of(object, name);
    return value ? strings(*value) : std::vector<std::string>{};
}

std::map<std::string, std::string> string_map(const Json& object, const std::string& name) {
    std::map<std::string, std::string> result;
    auto* value = object_of(object, name);
    if (!value) return result;
    for (auto& [key, element] : value->items())
        if (element.is_string()) result[key] = element.get<std::string>();
    return result;
}

Json string_node(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

Json string_array(const std::vector<std::string>& values) {
    Json array = Json::array();
    for (auto& value : values) array.push_back(value);
    return array;
}

Json map_object(const std::map<std::string, std::string>& values) {
    Json object = Json::object();
    // Iterating the std::map inserts keys in byte order, and the ordered_json object keeps that
    // order.
    for (auto& [key, value] : values) object[key] = value;
    return object;
}

static std::system_error file_error(const std::string& what, const std::string& path) {
    int code = errno;
    return std::system_error(code, std::generic_category(), what + " " + path);
}

void write_file_atomically(const std::string& path, std::string_view data, unsigned mode) {
    std::string folder = folder_of(path);
    // The temporary sits in the target's own folder so the rename below stays on one file system.
    // mkostemp rewrites the six X's in place, which is why the string's mutable data() is passed.
    std::string temporary = path + ".tmp-XXXXXX";
    // O_CLOEXEC: a helper process forked meanwhile by another thread must not inherit it.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw file_error("couldn't create a file beside", path);
    try {
        // fchmod sets exactly the requested mode, unaffected by the umask.
        if (::fchmod(fd, mode) != 0) throw file_error("couldn't set the mode of", temporary);
        if (!write_all(fd, data)) throw file_error("couldn't write", temporary);
        // The contents must be on disk before the rename makes them visible under path; otherwise
        // a crash could leave path naming an empty or partial file.
        if (::fsync(fd) != 0) throw file_error("couldn't flush", temporary);
        if (::close(fd) != 0) {
            // fd is cleared before throwing so the handler below doesn't close it a second time.
            fd = -1;
            throw file_error("couldn't close", temporary);
        }
        fd = -1;
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw file_error("couldn't replace", path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename lives in the folder: sync it so the new file survives a crash.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure to open or sync the folder is ignored, because the new file is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void write_atomically(const std::string& path, const Json& node) { write_file_atomically(path, text(node), 0600); }

std::optional<Json> read_file(const std::string& path) {
    auto contents = read_text_file(path);
    if (!contents) return std::nullopt;
    // A missing or unreadable file and unparsable contents both come back as none.
    return parse(*contents);
}

}  // namespace Torka::Containers::JsonData
