#include "volumes/DockerVolume.h"

#include "base/DockerError.h"
#include "base/Time.h"

#include <algorithm>

namespace Torka::Containers {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

DockerVolume::DockerVolume(std::string name, Labels labels, bool anonymous)
    : DockerVolume(std::move(name), std::move(labels), anonymous, real_time_us()) {}

DockerVolume::DockerVolume(std::string name, Labels labels, bool anonymous, int64_t created_us)
    : name_(std::move(name)), labels_(std::move(labels)), created_(created_us), anonymous_(anonymous) {}

std::shared_ptr<DockerVolume> DockerVolume::from_record(const Json& record) {
    auto name = JsonData::optional_string_of(record, "Name");
    // A record is a file on disk: a name that a client could not have given never
    // reaches paths or shell lines in the guest.
    if (!name || !is_valid_name(*name)) return nullptr;
    int64_t created = real_time_us();
    if (auto text = JsonData::optional_string_of(record, "CreatedAt"))
        if (auto parsed = DockerTime::parse(*text)) created = *parsed;
    return std::make_shared<DockerVolume>(*name, JsonData::string_map(record, "Labels"),
                                          JsonData::bool_of(record, "Anonymous", false), created);
}

bool DockerVolume::is_valid_name(std::string_view name) {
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

std::string DockerVolume::folder_of(const std::string& name) { return "/data/volumes/" + name; }

std::string DockerVolume::mountpoint() const { return folder() + "/_data"; }

Json DockerVolume::record() const {
    Json record = Json::object();
    record["Name"] = name_;
    record["Labels"] = JsonData::map_object(labels_);
    record["CreatedAt"] = DockerTime::text(created_);
    record["Anonymous"] = anonymous_;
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
    answer["Options"] = nullptr;
    if (size != NO_SIZE) {
        Json usage = Json::object();
        usage["Size"] = size;
        usage["RefCount"] = ref_count;
        answer["UsageData"] = std::move(usage);
    }
    return answer;
}

bool DockerVolume::matches(const Filters& filters, bool in_use) const {
    if (auto names = filter_list(filters, "name")) {
        bool any = std::any_of(names->begin(), names->end(),
                               [&](const std::string& part) { return name_.find(part) != std::string::npos; });
        if (!any) return false;
    }
    if (auto dangling = filter_list(filters, "dangling"); dangling && !dangling->empty()) {
        bool wants_dangling = dangling->front() == "true" || dangling->front() == "1";
        if (in_use == wants_dangling) return false;
    }
    if (auto drivers = filter_list(filters, "driver")) {
        if (std::find(drivers->begin(), drivers->end(), "local") == drivers->end()) return false;
    }
    return DockerLabels::match(labels_, filter_list(filters, "label"));
}

}  // namespace Torka::Containers
