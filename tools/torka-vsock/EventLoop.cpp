// EventLoop.cpp
#include "EventLoop.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace Torka::Containers {

EventLoop::EventLoop() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

EventLoop::~EventLoop() {
    if (epoll_fd_ >= 0)
        close(epoll_fd_);
}

// Removing first lets add() replace an existing registration. Each registration gets a new token,
// so events still queued for an old registration of the same descriptor find no entry.
void EventLoop::add(int fd, uint32_t events, Handler handler) {
    remove(fd);
    uint64_t token = next_token_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl add");
    // The maps change only after epoll_ctl succeeds.
    by_token_.emplace(token, Entry{fd, std::move(handler)});
    by_fd_[fd] = token;
}

// An unwatched fd is ignored; the token stays the same, so the handler is kept.
void EventLoop::modify(int fd, uint32_t events) {
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end())
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = it->second;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl mod");
}

void EventLoop::remove(int fd) {
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end())
        return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    // Erasing the token is what turns events of this batch for this fd into stale ones.
    by_token_.erase(it->second);
    by_fd_.erase(it);
}

bool EventLoop::run_once(int timeout_ms) {
    epoll_event events[128];
    int n = epoll_wait(epoll_fd_, events, 128, timeout_ms);
    if (n < 0) {
        // An interrupted wait returns false and skips the idle hook.
        if (errno == EINTR)
            return false;
        throw std::system_error(errno, std::generic_category(), "epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
        auto it = by_token_.find(events[i].data.u64);
        if (it == by_token_.end())
            continue;   // removed earlier in this batch
        // The handler may remove itself; keep it alive for the call.
        Handler handler = it->second.handler;
        handler(events[i].events);
        // A quit() inside a handler drops the rest of the batch and skips the idle hook.
        if (stopped_)
            break;
    }
    if (after_batch_ && !stopped_)
        after_batch_();
    return n > 0;
}

int EventLoop::run() {
    // Cleared on entry, so a quit() made before run() does not stop it.
    stopped_ = false;
    while (!stopped_)
        run_once(-1);
    return exit_code_;
}

void EventLoop::quit(int code) {
    exit_code_ = code;
    stopped_ = true;
}

}  // namespace Torka::Containers
