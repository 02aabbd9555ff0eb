#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Torka::Containers {

// Removals in the VM that nobody waits for: a removed container's folder goes on its
// "VM removals" thread, so `docker rm` (and the end of `docker run --rm`) answers without
// a shell round trip in the VM. Each item is handed to `work` in the order it was added;
// what `work` does with a failure is its own business (the removal stays noted in the
// pending removals file, so the next start of the VM finishes it).
class VmRemovals {
public:
    using Work = std::function<void(const std::string& path, const std::string& command)>;

    explicit VmRemovals(Work work);
    // Ends the thread after the item it is on; items still queued are dropped (their
    // paths are in the pending removals file).
    ~VmRemovals();
    VmRemovals(const VmRemovals&) = delete;
    VmRemovals& operator=(const VmRemovals&) = delete;

    // Queues `command` that removes `path`; starts the thread on first use.
    void add(std::string path, std::string command);
    // Waits until everything added so far was handed to `work` and returned.
    void drain();

private:
    struct Item {
        std::string path;
        std::string command;
    };
    void serve();

    Work work_;
    std::mutex gate;  // guards queue, busy, stopping and the thread's start
    std::condition_variable changed;
    std::deque<Item> queue;
    bool busy = false;
    bool stopping = false;
    std::thread thread;
};

}  // namespace Torka::Containers
