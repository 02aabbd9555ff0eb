#pragma once
#include "base/JsonData.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Torka::Containers {

// The messages of a pull in the Docker progress format, which the docker client
// draws as one line (or progress bar) per layer id. Each is a JSON object with
// exactly the members shown.
namespace PullProgress {

// The first 12 hex digits of a digest ("sha256:" dropped): a layer's id in the messages.
std::string short_id(const std::string& digest);

// {"status": "Pulling from <repository>", "id": id}
Json pulling_from(const std::string& repository, const std::string& id);
// {"status": status, "progressDetail": {}, "id": short id}: "Pulling fs layer",
// "Download complete", "Extracting".
Json layer_step(const std::string& status, const std::string& short_id);
// {"status": status, "id": short id}: "Already exists", "Pull complete".
Json layer_status(const std::string& status, const std::string& short_id);
// {"progressDetail": {}, "aux": {"TorkaDownloadBytes": total}}
Json download_bytes(int64_t total);
// {"status": "Downloading", "progressDetail": {"current": c, "total": t}, "id": short id}
Json downloading(const std::string& short_id, int64_t current, int64_t total);
// {"status": text}: the closing "Digest: ..." and "Status: ..." lines.
Json status(const std::string& text);

// Turns the byte counts of one layer's download into "Downloading" messages: one for
// each new count (never above the layer's size), and none at all for a layer whose
// size is unknown or 0.
class DownloadMeter {
public:
    DownloadMeter(std::string short_id, int64_t size) : short_id_(std::move(short_id)), size_(size) {}

    std::optional<Json> received(int64_t bytes);
    // The last "Downloading" message, with the whole size, unless it was shown already.
    std::optional<Json> finished();

private:
    std::string short_id_;
    int64_t size_;
    int64_t shown_ = -1;
};

}  // namespace PullProgress
}  // namespace Torka::Containers
