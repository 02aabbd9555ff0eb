#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Torka::Containers {

// One local volume: a named folder in the VM's data disk that containers mount
// ("/data/volumes/<name>/_data"), or, made with the driver options type=none,
// o=bind and device=DIR, the host folder DIR as the VM sees it through its shares.
// Immutable once made, so any thread may read it; the engine's volume map (under
// its gate) decides which volumes exist.
//
// The name is always a valid local volume name (see check): it becomes part of
// paths and shell lines in the guest, so names with whitespace, control
// characters, slashes or a leading dot never make a volume.
class DockerVolume {
public:
    // The `size` of json() that leaves "UsageData" out.
    static constexpr int64_t NO_SIZE = std::numeric_limits<int64_t>::min();

    // A new volume created now. The name must pass check().
    DockerVolume(std::string name, Labels labels, bool anonymous);
    // A volume with a given creation time (wall-clock microseconds) and driver options
    // (which must pass check_options).
    DockerVolume(std::string name, Labels labels, bool anonymous, int64_t created_us, Labels options = {});

    // The volume of a state.json record; none when "Name" is missing or isn't a valid
    // volume name. An unreadable or missing "CreatedAt" gives now, missing "Labels" no
    // labels, missing "Anonymous" false, missing "Options" none. Options that
    // check_options refuses (a record is a file, and could have been edited) give none.
    static std::shared_ptr<DockerVolume> from_record(const Json& record);

    // Checks driver options as the local driver reads them; raises 400 with the reason.
    // The keys are "type", "o", "device" and "size"; "type" and "device" come together.
    // The VM can apply one kind only: type "none" with "bind" or "rbind" among the
    // comma-separated "o" values, whose device is an absolute host path. Any other type
    // (a file system or a network share to mount) and "size" (a quota) are refused, as
    // the volume would silently be a plain folder in the VM instead.
    static void check_options(const Labels& options);
    // The host folder that options with type=none and o=bind name ("device"); none for
    // options of a plain volume. Options must pass check_options.
    static std::optional<std::string> bind_device_of(const Labels& options);
    // Whether "ro" is among the "o" values: the bind is read-only in every container.
    static bool is_read_only(const Labels& options);

    // Whether `name` is a valid local volume name: at least two characters, the first an
    // ASCII letter or digit, every other an ASCII letter, digit, "_", "." or "-".
    static bool is_valid_name(std::string_view name);
    // Raises 400 with Docker's message when is_valid_name is false.
    static void check(const std::string& name);
    // "/data/volumes/<name>": the folder in the VM that holds the volume's data.
    static std::string folder_of(const std::string& name);

    const std::string& name() const { return name_; }
    const Labels& labels() const { return labels_; }
    int64_t created() const { return created_; }
    bool anonymous() const { return anonymous_; }
    // The driver options given at creation ("DriverOpts"), empty for none.
    const Labels& options() const { return options_; }
    // bind_device_of(options()).
    std::optional<std::string> bind_device() const { return bind_device_of(options_); }
    // "/data/volumes/<name>/_data".
    std::string mountpoint() const;
    std::string folder() const { return folder_of(name_); }

    // The state.json record: Name, Labels (keys in byte order), CreatedAt, Anonymous,
    // and Options (keys in byte order) when there are any.
    Json record() const;
    // The API form: Name, Driver, Mountpoint, Labels, Scope, CreatedAt, Options (null
    // when there are none), and "UsageData" {Size, RefCount} unless `size` is NO_SIZE.
    Json json(int64_t size = NO_SIZE, int64_t ref_count = -1) const;

    // Whether the volume passes a list's filters; `in_use` tells whether a container
    // uses it. Conditions, all of which must hold when present: "name" (one value is a
    // substring of the name), "dangling" (its first value "true" or "1" keeps unused
    // volumes, anything else keeps used ones), "driver" (one value is "local"), "label".
    // An empty "name" or "driver" list matches nothing; other filter names are ignored.
    bool matches(const Filters& filters, bool in_use) const;

private:
    std::string name_;
    Labels labels_;
    int64_t created_;
    bool anonymous_;
    Labels options_;
};

}  // namespace Torka::Containers
