/*
 * Holds the rules of a local volume: name validation, driver-option checks, the saved record, the
 * API JSON and list filtering. check_options accepts only empty options or a host-folder bind, and
 * bind_device_of and is_read_only read options that have passed it. from_record checks the name
 * and options again before building a volume, and drops options that fail instead of dropping the
 * volume. Refusals are DockerError BAD_REQUEST.
 */
#include "volumes/DockerVolume.h"

#include "base/DockerError.h"
#include "base/Text.h"
#include "base/Time.h"

#include <algorithm>

namespace Torka::Containers {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale, unlike std::isalnum.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A client's text in double quotes, as the local driver's messages show option keys.
std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

DockerError bad_options(const std::string& reason) { return DockerError(DockerError::BAD_REQUEST, reason); }

// The comma-separated values of the "o" option, without empty ones.
std::vector<std::string> mount_flags(const Labels& options) {
    std::vector<std::string> flags;
    if (auto found = options.find("o"); found != options.end())
        for (auto& flag : split(found->second, ','))
            if (!flag.empty()) flags.push_back(flag);
    return flags;
}

}  // namespace

DockerVolume::DockerVolume(std::string name, Labels labels, bool anonymous)
    : DockerVolume(std::move(name), std::move(labels), anonymous, real_time_us()) {}

DockerVolume::DockerVolume(std::string name, Labels labels, bool anonymous, int64_t created_us, Labels options)
    : name_(std::move(name)),
      labels_(std::move(labels)),
      created_(created_us),
      anonymous_(anonymous),
      options_(std::move(options)) {}

void DockerVolume::check_options(const Labels& options) {
    // Unknown keys are refused before any other check, so the message names the first bad key in
    // the map's order.
    for (auto& [key, value] : options)
        if (key != "type" && key != "o" && key != "device" && key != "size")
            throw bad_options("invalid option key: " + in_quotes(key));
    if (options.count("size"))
        throw bad_options("quota size requested but no quota support");
    auto type = options.find("type");
    auto device = options.find("device");
    // A key that is present with an empty value counts as absent, so {"type": ""} alone passes as
    // a plain volume.
    bool has_type = type != options.end() && !type->second.empty();
    bool has_device = device != options.end() && !device->second.empty();
    if (has_type && !has_device) throw bad_options("missing required option: \"device\"");
    if (!has_type && has_device) throw bad_options("missing required option: \"type\"");
    // Without type and device, any non-empty "o" value is refused. Example: {"o": "ro"} fails as a
    // missing type, while {"o": ","} passes because empty values are dropped.
    if (!has_type) {
        if (!mount_flags(options).empty()) throw bad_options("missing required option: \"type\"");
        return;
    }
    auto flags = mount_flags(options);
    bool bind = std::any_of(flags.begin(), flags.end(), [](auto& flag) { return flag == "bind" || flag == "rbind"; });
    if (type->second != "none" || !bind)
        throw bad_options("invalid volume options type=" + type->second +
                          ": Torka's container VM can only bind a folder of the host into a volume "
                          "(type=none, o=bind, device=<absolute path of a folder shared with the VM>)");
    // Example: type=none with o=bind,nosuid passes the bind check above and fails here on
    // "nosuid".
    for (auto& flag : flags)
        if (flag != "bind" && flag != "rbind" && flag != "ro" && flag != "rw")
            throw bad_options("invalid volume option o=" + in_quotes(flag) +
                              ": a bind volume takes bind, rbind, ro and rw");
    if (!device->second.starts_with("/"))
        throw bad_options("invalid volume option device=" + in_quotes(device->second) +
                          ": a bind needs the absolute path of a host folder");
}

std::optional<std::string> DockerVolume::bind_device_of(const Labels& options) {
    auto type = options.find("type");
    auto device = options.find("device");
    // An empty device or a type other than "none" gives none, so the empty options of a plain
    // volume end here as well.
    if (type == options.end() || type->second != "none" || device == options.end() || device->second.empty())
        return std::nullopt;
    auto flags = mount_flags(options);
    if (std::none_of(flags.begin(), flags.end(), [](auto& flag) { return flag == "bind" || flag == "rbind"; }))
        return std::nullopt;
    return device->second;
}

bool DockerVolume::is_read_only(const Labels& options) {
    // "ro" wins even alongside "rw": both o=rw,ro and o=ro,rw read as read-only.
    auto flags = mount_flags(options);
    return std::find(flags.begin(), flags.end(), "ro") != flags.end();
}

std::shared_ptr<DockerVolume> DockerVolume::from_record(const Json& record) {
    auto name = JsonData::optional_string_of(record, "Name");
    // A record is a file on disk: a name that a client could not have given never
    // reaches paths or shell lines in the guest.
    if (!name || !is_valid_name(*name)) return nullptr;
    int64_t created = real_time_us();
    if (auto text = JsonData::optional_string_of(record, "CreatedAt"))
        if (auto parsed = DockerTime::parse(*text)) created = *parsed;
    Labels options = JsonData::string_map(record, "Options");
    // Refused options are cleared, so the volume is kept as a plain one instead of being lost.
    try {
        check_options(options);
    } catch (const DockerError&) {
        options.clear();
    }
    return std::make_shared<DockerVolume>(*name, JsonData::string_map(record, "Labels"),
                                          JsonData::bool_of(record, "Anonymous", false), created, std::move(options));
}

bool DockerVolume::is_valid_name(std::string_view name) {
    // Examples: "a" fails on its length, "_db" on its first character and "my vol" on the space,
    // while "db.1-x" passes.
    if (name.size() < 2 || !is_ascii_alnum(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

void DockerVolume::check(const std::string& name) {
    if (is_valid_name(name)) return;
    throw DockerError(DockerError::BAD_REQUEST,
                      "create " + name + ": \"" + name +
                          "\" includes invalid characters for a local volume name, only \"[a-zA-Z0-9][a-zA-Z0-9_.-]\" "
                          "are allowed. If you intended to pass a host directory, use absolute path");
}

// Valid names contain no slash, so the result is always a single level below /data/volumes.
std::string DockerVolume::folder_of(const std::string& name) { return "/data/volumes/" + name; }

std::string DockerVolume::mountpoint() const { return folder() + "/_data"; }

Json DockerVolume::record() const {
    Json record = Json::object();
    record["Name"] = name_;
    record["Labels"] = JsonData::map_object(labels_);
    record["CreatedAt"] = DockerTime::text(created_);
    record["Anonymous"] = anonymous_;
    // Empty options are left out, and from_record reads a missing "Options" as none.
    if (!options_.empty()) record["Options"] = JsonData::map_object(options_);
    return record;
}

Json DockerVolume::json(int64_t size, int64_t ref_count) const {
    Json answer = Json::object();
    answer["Name"] = name_;
    answer["Driver"] = "local";
    answer["Mountpoint"] = mountpoint();
    answer["Labels"] = JsonData::map_object(labels_);
    answer["Scope"] = "local";
    answer["CreatedAt"] = DockerTime::text(created_);
    answer["Options"] = options_.empty() ? Json(nullptr) : JsonData::map_object(options_);
    // NO_SIZE is the int64 minimum, so any real size, including 0 or -1, still adds UsageData.
    if (size != NO_SIZE) {
        Json usage = Json::object();
        usage["Size"] = size;
        usage["RefCount"] = ref_count;
        answer["UsageData"] = std::move(usage);
    }
    return answer;
}

bool DockerVolume::matches(const Filters& filters, bool in_use) const {
    // Matching is by substring: the filter "web" matches "my-web-data".
    if (auto names = filter_list(filters, "name")) {
        bool any = std::any_of(names->begin(), names->end(),
                               [&](const std::string& part) { return name_.find(part) != std::string::npos; });
        if (!any) return false;
    }
    if (auto dangling = filter_list(filters, "dangling"); dangling && !dangling->empty()) {
        // Only the first value counts, and an empty list is ignored. Example: dangling=true keeps
        // an unused volume, while dangling=false drops it because in_use equals wants_dangling.
        bool wants_dangling = dangling->front() == "true" || dangling->front() == "1";
        if (in_use == wants_dangling) return false;
    }
    if (auto drivers = filter_list(filters, "driver")) {
        if (std::find(drivers->begin(), drivers->end(), "local") == drivers->end()) return false;
    }
    // Labels are checked last; DockerLabels::match receives none when no label filter was given.
    return DockerLabels::match(labels_, filter_list(filters, "label"));
}

}  // namespace Torka::Containers
