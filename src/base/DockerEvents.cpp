/*
 * Holds the process's events and runs events streams over them. publish() numbers each event and
 * appends it to a bounded history under one mutex. Each stream() call walks that history by number
 * on its own thread, hands events to its callback with the mutex released, and sleeps on the
 * condition variable between events. stream_request() reads the time limits, skips events that
 * fail matches(), and sends json().
 */
#include "base/DockerEvents.h"

#include "base/Time.h"

#include <algorithm>
#include <chrono>

namespace Torka::Containers {

DockerEvent::DockerEvent(std::string type, std::string action, std::string id, Labels attributes,
                         std::optional<int64_t> time_us)
    : type_(std::move(type)),
      action_(std::move(action)),
      id_(std::move(id)),
      attributes_(std::move(attributes)),
      time_(time_us ? *time_us : real_time_us()) {}

Json DockerEvent::json() const {
    Json actor = Json::object();
    actor["ID"] = id_;
    actor["Attributes"] = JsonData::map_object(attributes_);
    // Floor division, so times before the epoch round down: -1 us gives -1 second, not 0.
    int64_t seconds = time_ / 1000000 - (time_ % 1000000 < 0 ? 1 : 0);
    Json event = Json::object();
    event["Type"] = type_;
    event["Action"] = action_;
    event["Actor"] = std::move(actor);
    event["scope"] = "local";
    event["time"] = seconds;
    event["timeNano"] = time_ * 1000;
    if (type_ == "container") {
        event["status"] = action_;
        event["id"] = id_;
        auto image = attributes_.find("image");
        event["from"] = image == attributes_.end() ? std::string() : image->second;
    }
    return event;
}

// Null when absent; the pointer points into `attributes` and is only valid while that map lives.
static const std::string* attribute(const Labels& attributes, const std::string& name) {
    auto found = attributes.find(name);
    return found == attributes.end() ? nullptr : &found->second;
}

static bool any_of(const std::vector<std::string>& values, const std::function<bool(const std::string&)>& test) {
    return std::any_of(values.begin(), values.end(), test);
}

// Every filter name present must pass, while its values are alternatives; a name present with an
// empty value list rejects every event.
bool DockerEvent::matches(const Filters& filters) const {
    const std::string* name = attribute(attributes_, "name");
    auto is_name = [&](const std::string& value) { return name && *name == value; };

    if (auto types = filters.find("type"); types != filters.end()) {
        if (!any_of(types->second, [&](const std::string& value) { return type_ == value; })) return false;
    }

    // "exec_create" also matches "exec_create: sh -c ...".
    auto actions = filters.find("event");
    // When both are given, "event" wins and "action" is ignored.
    if (actions == filters.end()) actions = filters.find("action");
    if (actions != filters.end()) {
        bool found = any_of(actions->second, [&](const std::string& value) {
            // Example: value "exec_create" and action "exec_create: sh -c ls" give a longer action
            // with the same prefix and ':' at index 11, so it matches; "exec_created" does not.
            return action_ == value ||
                   (action_.size() > value.size() && action_.starts_with(value) && action_[value.size()] == ':');
        });
        if (!found) return false;
    }

    if (auto containers = filters.find("container"); containers != filters.end()) {
        // Container events match on their own id, others on their "container" attribute, and an
        // event with neither fails. Ids match by prefix, names exactly.
        const std::string* container = type_ == "container" ? &id_ : attribute(attributes_, "container");
        if (!container) return false;
        bool found = any_of(containers->second, [&](const std::string& value) {
            return container->starts_with(value) || is_name(value);
        });
        if (!found) return false;
    }

    if (auto images = filters.find("image"); images != filters.end()) {
        const std::string* image = attribute(attributes_, "image");
        // Only exact matches count: the "image" attribute or the event's own id.
        bool found = any_of(images->second,
                            [&](const std::string& value) { return (image && *image == value) || id_ == value; });
        if (!found) return false;
    }

    // Network and volume filters reject every event of another type; networks match by id prefix
    // or name, volumes by exact id.
    if (auto networks = filters.find("network"); networks != filters.end()) {
        if (type_ != "network") return false;
        bool found = any_of(networks->second,
                            [&](const std::string& value) { return id_.starts_with(value) || is_name(value); });
        if (!found) return false;
    }

    if (auto volumes = filters.find("volume"); volumes != filters.end()) {
        if (type_ != "volume") return false;
        if (!any_of(volumes->second, [&](const std::string& value) { return id_ == value; })) return false;
    }

    if (auto labels = filters.find("label"); labels != filters.end()) {
        if (!DockerLabels::match(attributes_, labels->second)) return false;
    }
    return true;
}

void EventBus::publish(DockerEvent event) {
    // Built before taking the lock, so the allocation happens outside it.
    auto item = std::make_shared<const DockerEvent>(std::move(event));
    {
        std::lock_guard lock(gate);
        count_++;
        // Trimming only from the front keeps numbers consecutive, so a stream can index by number
        // minus the oldest number.
        history_.push_back(Entry{count_, std::move(item)});
        while (history_.size() > HISTORY_SIZE) history_.pop_front();
    }
    condition.notify_all();
}

namespace {

// Counts a stream in `listeners` for its whole life, whether it ends normally or
// by an exception thrown while the gate was released.
class ListenerScope {
public:
    ListenerScope(std::unique_lock<std::mutex>& lock, int& listeners) : lock_(lock), listeners_(listeners) {
        listeners_++;
    }
    // Relocks when a callback threw with the gate released, so the decrement always happens under
    // the gate. It runs before `lock` is destroyed, because `scope` is declared after it.
    ~ListenerScope() {
        if (!lock_.owns_lock()) lock_.lock();
        listeners_--;
    }

private:
    std::unique_lock<std::mutex>& lock_;
    int& listeners_;
};

}  // namespace

void EventBus::stream(std::optional<int64_t> since, std::optional<int64_t> until,
                      const std::function<bool()>& is_gone, const std::function<bool(const DockerEvent&)>& deliver) {
    std::unique_lock lock(gate);
    ListenerScope scope(lock, listeners_);

    int64_t next = count_ + 1;
    if (since) {
        // The search goes in publish order and stops at the first entry whose time qualifies;
        // entries after it are delivered even if their times are earlier.
        auto first = std::find_if(history_.begin(), history_.end(),
                                  [&](const Entry& entry) { return entry.item->time() >= *since; });
        if (first != history_.end()) next = first->number;
    }

    while (true) {
        while (!history_.empty() && next <= count_) {
            int64_t oldest = history_.front().number;
            // Entries that were dropped while this stream fell behind are skipped.
            if (next < oldest) next = oldest;
            // Copied out so the shared_ptr keeps the event alive while it is delivered unlocked,
            // even if publish() trims it from the deque meanwhile.
            Entry entry = history_[static_cast<size_t>(next - oldest)];
            if (until && entry.item->time() > *until) return;
            lock.unlock();
            bool more = deliver(*entry.item);
            lock.lock();
            if (!more) return;
            // Set from the entry rather than incremented, because `next` may have jumped forward
            // to the oldest kept number.
            next = entry.number + 1;
        }
        if (closed_) return;

        int64_t wait_us = IDLE_CHECK_US;
        if (until) {
            // The wait is also capped at IDLE_CHECK_US, so `is_gone` runs at least every 5
            // seconds.
            int64_t left = *until - real_time_us();
            if (left <= 0) return;
            wait_us = std::min(left, IDLE_CHECK_US);
        }
        int64_t seen = count_;
        // The predicate ignores spurious wake-ups; the wait ends on a new event, on close, or when
        // the time runs out.
        condition.wait_for(lock, std::chrono::microseconds(wait_us), [&] { return count_ != seen || closed_; });

        lock.unlock();
        // Asked after every wake, whether or not an event came, with the gate released.
        bool gone = is_gone();
        lock.lock();
        if (gone) return;
    }
}

void EventBus::stream_request(const std::optional<std::string>& since, const std::optional<std::string>& until,
                              const Filters& filters, const std::function<bool()>& is_gone,
                              const std::function<bool(const Json&)>& send) {
    // A missing or unreadable text gives no limit; durations such as "10m" are not read here, only
    // times.
    auto since_time = since ? DockerTime::parse(*since) : std::nullopt;
    auto until_time = until ? DockerTime::parse(*until) : std::nullopt;
    stream(since_time, until_time, is_gone, [&](const DockerEvent& event) {
        // Returning true keeps the stream going past an event that doesn't match.
        if (!event.matches(filters)) return true;
        return send(event.json());
    });
}

void EventBus::close() {
    {
        std::lock_guard lock(gate);
        closed_ = true;
    }
    condition.notify_all();
}

int EventBus::listener_count() const {
    std::lock_guard lock(gate);
    return listeners_;
}

int64_t EventBus::count() const {
    std::lock_guard lock(gate);
    return count_;
}

std::vector<EventBus::Entry> EventBus::history() const {
    std::lock_guard lock(gate);
    return {history_.begin(), history_.end()};
}

}  // namespace Torka::Containers
