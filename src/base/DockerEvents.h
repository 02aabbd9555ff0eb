#pragma once
#include "base/DockerObjects.h"
#include "base/JsonData.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Torka::Containers {

// One thing that happened to an object ("container" "start", "image" "pull", ...).
// Immutable once made; the time is taken when it is made.
class DockerEvent {
public:
    // `time_us` (microseconds since the Unix epoch) defaults to now.
    DockerEvent(std::string type, std::string action, std::string id, Labels attributes = {},
                std::optional<int64_t> time_us = std::nullopt);

    const std::string& type() const { return type_; }
    const std::string& action() const { return action_; }
    const std::string& id() const { return id_; }
    const Labels& attributes() const { return attributes_; }
    int64_t time() const { return time_; }

    // The event as the events stream sends it: Type, Action, Actor {ID, Attributes
    // in byte order}, scope, time, timeNano, and for containers the older status,
    // id and from members.
    Json json() const;

    // Whether the event passes the filters of an events request (type, event or
    // action, container, image, network, volume, label; other names are ignored).
    bool matches(const Filters& filters) const;

private:
    std::string type_;
    std::string action_;
    std::string id_;
    Labels attributes_;
    int64_t time_;
};

// The process's events: keeps the last HISTORY_SIZE of them for streams that ask
// to start in the past, and feeds every running events stream.
//
// Publishers never wait for streams: each stream reads the history by number on
// its own thread and delivers with the lock released, so a slow client only
// falls behind, and one that falls more than HISTORY_SIZE events behind skips
// what was dropped meanwhile.
class EventBus {
public:
    static constexpr size_t HISTORY_SIZE = 1000;
    // Longest wait between checks of the client while no event comes.
    static constexpr int64_t IDLE_CHECK_US = 5000000;

    struct Entry {
        int64_t number;  // 1 for the first event of the process, then +1 each
        std::shared_ptr<const DockerEvent> item;
    };

    EventBus() = default;
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Callable from any thread; never blocks on streams.
    void publish(DockerEvent event);

    // Runs one events stream on the calling thread until `until` has passed, the
    // client is gone, `deliver` returns false, or the bus is closed.
    //
    // Starts at the first kept event not earlier than `since` (without `since`,
    // or when every kept event is earlier, at the next one to come), delivers
    // in order, and stops at the first event later than `until`. While nothing
    // comes it waits up to 5 seconds at a time (or until `until`) and then asks
    // `is_gone`. Exceptions from the callbacks end the stream and propagate.
    void stream(std::optional<int64_t> since, std::optional<int64_t> until, const std::function<bool()>& is_gone,
                const std::function<bool(const DockerEvent&)>& deliver);

    // The events request's core: `since` and `until` are the query texts (read with
    // DockerTime::parse; a missing or unreadable one means no limit), events that
    // don't match `filters` are skipped, and `send` gets each event's JSON (the
    // caller writes it followed by "\n" as one chunk and returns false when that fails).
    void stream_request(const std::optional<std::string>& since, const std::optional<std::string>& until,
                        const Filters& filters, const std::function<bool()>& is_gone,
                        const std::function<bool(const Json&)>& send);

    // Ends every running stream at its next wake-up and makes later ones end at
    // once (after replaying what they asked for); for the engine's quit.
    void close();

    // Streams running now.
    int listener_count() const;
    // The number of the last event published (0 before the first).
    int64_t count() const;
    // A copy of the kept events, oldest first.
    std::vector<Entry> history() const;

private:
    mutable std::mutex gate;            // guards every field below
    std::condition_variable condition;  // broadcast on publish and close
    std::deque<Entry> history_;         // numbers are consecutive, the last is count_
    int64_t count_ = 0;
    int listeners_ = 0;
    bool closed_ = false;
};

}  // namespace Torka::Containers
