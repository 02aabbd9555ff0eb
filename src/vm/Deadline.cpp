/*
 * Schedules callbacks to run after a time-out, all on one shared timer thread that sleeps until
 * the earliest due time. A Deadline puts its Entry into the timer's multimap, keyed by the due
 * time in monotonic microseconds, and its destructor takes the Entry out again, waiting if the
 * thread is running that Entry's callback at that moment. The shared Entry carries the callback
 * and the cancelled and fired flags, and these are read and written under the timer's one mutex.
 */
#include "vm/Deadline.h"

#include "base/Threads.h"
#include "base/Time.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace Torka::Containers {

struct Deadline::Entry {
    std::function<void()> expire;
    bool cancelled = false;  // guarded by the timer's gate
    bool fired = false;      // guarded by the timer's gate
};

namespace {

// One thread for every deadline of the process; it lives as long as the process.
class DeadlineTimer {
public:
    static DeadlineTimer& shared() {
        // Allocated once and never deleted, so the timer and the mutex its detached thread keeps
        // using are never destroyed at process exit.
        static DeadlineTimer* timer = new DeadlineTimer();
        return *timer;
    }

    void add(int64_t due, const std::shared_ptr<Deadline::Entry>& entry) {
        std::lock_guard lock(gate);
        entries.emplace(due, entry);
        // Wakes the thread so it recomputes its sleep when the new entry is due before the one it
        // is waiting for.
        changed.notify_all();
    }

    // Cancels the entry; waits while its `expire` is running.
    void cancel(const std::shared_ptr<Deadline::Entry>& entry) {
        std::unique_lock lock(gate);
        entry->cancelled = true;
        changed.wait(lock, [&] { return running != entry; });
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second == entry) {
                entries.erase(it);
                break;
            }
    }

    bool fired(const std::shared_ptr<Deadline::Entry>& entry) {
        std::lock_guard lock(gate);
        return entry->fired;
    }

private:
    DeadlineTimer() { detached_thread("Deadlines", [this] { run(); }); }

    void run() {
        std::unique_lock lock(gate);
        while (true) {
            if (entries.empty()) {
                changed.wait(lock);
                continue;
            }
            auto first = entries.begin();
            int64_t now = monotonic_us();
            if (first->first > now) {
                changed.wait_for(lock, std::chrono::microseconds(first->first - now));
                continue;
            }
            auto entry = first->second;
            entries.erase(first);
            if (entry->cancelled) continue;
            entry->fired = true;
            running = entry;
            // Unlocked while the callback runs, so add, cancel and expired on other threads are
            // not held up by it.
            lock.unlock();
            entry->expire();
            lock.lock();
            running = nullptr;
            changed.notify_all();
        }
    }

    std::mutex gate;  // over entries, running and the entries' flags
    std::condition_variable changed;
    std::multimap<int64_t, std::shared_ptr<Deadline::Entry>> entries;
    std::shared_ptr<Deadline::Entry> running;
};

}  // namespace

Deadline::Deadline(int64_t timeout_ms, std::function<void()> expire) : entry(std::make_shared<Entry>()) {
    entry->expire = std::move(expire);
    DeadlineTimer::shared().add(monotonic_us() + timeout_ms * 1000, entry);
}

Deadline::~Deadline() { DeadlineTimer::shared().cancel(entry); }

bool Deadline::expired() const { return DeadlineTimer::shared().fired(entry); }

}  // namespace Torka::Containers
