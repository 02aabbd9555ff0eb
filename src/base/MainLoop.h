#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

namespace Torka::Containers {

// The process's main loop: it carries only signal watches, timers and work
// handed to it from other threads. Every callback runs on the loop's thread.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Blocks the signals in the calling thread (and so in every thread it starts
    // later) so that the loop's signalfd receives them. Call early in main.
    static void block_signals(std::initializer_list<int> signals);

    // Calls `on_signal` once when `signal` arrives, then removes the watch.
    void watch_signal_once(int signal, std::function<void()> on_signal);
    // Calls `tick` every `interval_us` until it returns false or is removed. Returns its id.
    uint64_t add_timeout(int64_t interval_us, std::function<bool()> tick);
    void remove_timeout(uint64_t id);
    // Runs `work` on the loop's thread as soon as possible.
    void invoke(std::function<void()> work);

    // Runs until quit(); may be called once.
    void run();
    void quit();  // from any thread

private:
    struct Timer {
        int64_t due;
        int64_t interval;
        std::function<bool()> tick;
    };
    void wake();
    void rebuild_signal_fd();

    std::mutex gate;  // over everything below but the descriptors
    std::map<int, std::function<void()>> signal_watches;
    std::map<uint64_t, Timer> timers;
    std::vector<std::function<void()>> pending;
    uint64_t next_timer = 1;
    bool quitting = false;
    bool signals_changed = false;
    int wake_fd;    // eventfd that interrupts poll
    int signal_fd = -1;
};

}  // namespace Torka::Containers
