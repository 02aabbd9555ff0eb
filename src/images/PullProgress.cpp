/*
 * Builds the JSON progress messages of a pull, one object per function. DownloadMeter keeps one
 * layer's last shown byte count and turns new counts into "Downloading" messages, with finished()
 * closing the layer at its full size.
 */
#include "images/PullProgress.h"

#include <algorithm>

namespace Torka::Containers::PullProgress {

std::string short_id(const std::string& digest) {
    // Example: "sha256:abcdef0123456789" gives "abcdef012345"; text without the prefix is cut as
    // it stands.
    std::string hex = digest.starts_with("sha256:") ? digest.substr(7) : digest;
    // A hex shorter than 12 characters comes back whole.
    return hex.substr(0, 12);
}

Json pulling_from(const std::string& repository, const std::string& id) {
    Json message = Json::object();
    message["status"] = "Pulling from " + repository;
    message["id"] = id;
    return message;
}

Json layer_step(const std::string& status, const std::string& short_id) {
    Json message = Json::object();
    message["status"] = status;
    message["progressDetail"] = Json::object();
    message["id"] = short_id;
    return message;
}

Json layer_status(const std::string& status, const std::string& short_id) {
    Json message = Json::object();
    message["status"] = status;
    message["id"] = short_id;
    return message;
}

Json download_bytes(int64_t total) {
    Json message = Json::object();
    message["progressDetail"] = Json::object();
    message["aux"] = Json{{"TorkaDownloadBytes", total}};
    return message;
}

Json downloading(const std::string& short_id, int64_t current, int64_t total) {
    Json message = Json::object();
    message["status"] = "Downloading";
    message["progressDetail"] = Json{{"current", current}, {"total", total}};
    message["id"] = short_id;
    return message;
}

Json status(const std::string& text) {
    Json message = Json::object();
    message["status"] = text;
    return message;
}

std::optional<Json> DownloadMeter::received(int64_t bytes) {
    // A repeated count is dropped, so callbacks that report the same total produce no duplicate
    // lines.
    if (size_ < 1 || bytes == shown_) return std::nullopt;
    shown_ = bytes;
    // The shown count is clamped to the size: with size 1000 and bytes 1200 it reports 1000/1000,
    // while shown_ keeps 1200, so finished() still sends its closing message.
    return downloading(short_id_, std::min(size_, bytes), size_);
}

std::optional<Json> DownloadMeter::finished() {
    // Only when the last reported count was exactly the size is the closing message skipped.
    if (size_ < 1 || shown_ == size_) return std::nullopt;
    shown_ = size_;
    return downloading(short_id_, size_, size_);
}

}  // namespace Torka::Containers::PullProgress
