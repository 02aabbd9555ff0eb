/*
 * Runs queued removals one at a time on a worker thread that add starts on first use. serve pops
 * an item, sets busy, and calls work without the lock, so add and drain are not held up. The
 * destructor sets stopping, drops the queue and joins.
 */
#include "vm/VmRemovals.h"

#include "base/Threads.h"

namespace Torka::Containers {

VmRemovals::VmRemovals(Work work) : work_(std::move(work)) {}

VmRemovals::~VmRemovals() {
    {
        std::lock_guard lock(gate);
        stopping = true;
        queue.clear();
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
}

void VmRemovals::add(std::string path, std::string command) {
    {
        std::lock_guard lock(gate);
        if (stopping) return;
        queue.push_back({std::move(path), std::move(command)});
        if (!thread.joinable()) thread = named_thread("VM removals", [this] { serve(); });
    }
    changed.notify_all();
}

void VmRemovals::drain() {
    std::unique_lock lock(gate);
    // The wait also ends once stopping is set, so a drain racing the destructor does not hang.
    changed.wait(lock, [this] { return (queue.empty() && !busy) || stopping; });
}

void VmRemovals::serve() {
    std::unique_lock lock(gate);
    while (true) {
        changed.wait(lock, [this] { return !queue.empty() || stopping; });
        if (stopping) return;
        Item item = std::move(queue.front());
        queue.pop_front();
        busy = true;
        lock.unlock();
        try {
            work_(item.path, item.command);
        } catch (const std::exception&) {
        }
        lock.lock();
        busy = false;
        changed.notify_all();
    }
}

}  // namespace Torka::Containers
