// EventLoop.h
#pragma once
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace Torka::Containers {

// A single-threaded epoll loop. Each watched descriptor has a handler that
// gets the ready events. Removing a descriptor inside a handler is safe: a
// stale event of the same batch is dropped, even when the descriptor number
// has been reused meanwhile. After every batch the loop runs the idle hook,
// where work that was made ready during the batch is done in one go.
class EventLoop {
public:
    using Handler = std::function<void(uint32_t events)>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, EPOLLET ...). The fd stays
    // owned by the caller, who must remove() it before closing it.
    void add(int fd, uint32_t events, Handler handler);
    void modify(int fd, uint32_t events);
    void remove(int fd);
    bool watches(int fd) const { return by_fd_.count(fd) != 0; }

    void set_after_batch(std::function<void()> hook) { after_batch_ = std::move(hook); }

    // Runs until quit(); returns the code given to it.
    int run();
    // Waits at most `timeout_ms` (-1: for ever) for one batch of events,
    // handles it and runs the idle hook. False when nothing happened.
    bool run_once(int timeout_ms);
    void quit(int code);

private:
    struct Entry {
        int fd;
        Handler handler;
    };

    int epoll_fd_ = -1;
    uint64_t next_token_ = 1;
    std::unordered_map<uint64_t, Entry> by_token_;
    std::unordered_map<int, uint64_t> by_fd_;
    std::function<void()> after_batch_;
    bool stopped_ = false;
    int exit_code_ = 0;
};

}  // namespace Torka::Containers
