/*
 * Holds sockets that have not yet sent a whole request head on one epoll thread, which watch()
 * starts on first use. watch() registers each socket edge-triggered under an id from 1 up, with
 * its first-byte deadline in by_deadline. run() sleeps until the earliest deadline, peeks at each
 * signalled socket through look_at(), and removes finished ones with take(), which clears entries,
 * by_deadline and the epoll set together. Callbacks are gathered under the gate and run after it
 * is released. stop() ends the thread, then drops whatever is still waiting.
 */
#include "http/HeadWaiter.h"

#include "base/Threads.h"
#include "base/Time.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Torka::Containers {

namespace {

constexpr uint64_t WAKE_ID = 0;  // the epoll events of the eventfd; entries count from 1

}  // namespace

// Leading CR and LF bytes are skipped first, so in "\r\nGET / HTTP/1.1\r\n\r\n" the search starts
// at "GET". The LF after "HTTP/1.1" is followed by "\r\n", which proves the blank line. Only the
// terminator is sought; nothing is parsed.
bool HeadWaiter::is_whole_head(std::string_view bytes) {
    size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) start++;
    bytes.remove_prefix(start);
    for (size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return true;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return true;
    }
    return false;
}

HeadWaiter::HeadWaiter(std::string thread_name) : thread_name_(std::move(thread_name)) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) throw std::system_error(errno, std::generic_category(), "making the request head waiter");
    // Non-blocking, so wake() never stalls a caller holding the gate, and run()'s read of the
    // counter never blocks.
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        int saved = errno;
        ::close(epoll_fd);
        throw std::system_error(saved, std::generic_category(), "making the request head waiter");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    // Entry ids start at 1, so this 0 in an event always means a wake and never a socket.
    event.data.u64 = WAKE_ID;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event);
}

HeadWaiter::~HeadWaiter() {
    stop();
    ::close(wake_fd);
    ::close(epoll_fd);
}

void HeadWaiter::wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
}

void HeadWaiter::watch(int fd, Deadlines deadlines, Callback ready, Callback dropped) {
    {
        std::lock_guard lock(gate);
        if (!stopped) {
            if (!thread_.joinable()) {
                // The peek buffer exists before the thread starts, so look_at() always has it.
                scratch = std::make_unique_for_overwrite<char[]>(PEEK_WINDOW);
                thread_ = named_thread(thread_name_, [this] { run(); });
            }
            uint64_t id = next_id++;
            // Edge-triggered: each arrival is looked at once, and bytes that stay queued (a
            // partial head) don't wake the thread again and again.
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            event.data.u64 = id;
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0) {
                entries.emplace(id, Entry{fd, deadlines.first_byte_us, deadlines.head_us, false, std::move(ready),
                                          std::move(dropped)});
                by_deadline.emplace(deadlines.first_byte_us, id);
                wake();  // the new deadline may come before the one the thread waits for
                return;
            }
        }
    }
    // Reached after stop() or when epoll_ctl refuses the descriptor; the gate is already released,
    // so dropped() may call watch() again.
    if (dropped) dropped();
}

void HeadWaiter::stop() {
    std::thread ending;
    {
        std::lock_guard lock(gate);
        if (stopped) return;
        stopped = true;
        // Moved out under the gate, so a second stop() finds stopped set and returns without
        // touching the thread.
        ending = std::move(thread_);
    }
    wake();
    if (ending.joinable()) {
        // stop() called from a callback runs on the waiter thread itself; joining there would wait
        // on itself forever, so it is detached and returns when it next sees stopped.
        if (ending.get_id() == std::this_thread::get_id()) ending.detach();
        else ending.join();
    }
    std::vector<Callback> drops;
    {
        std::lock_guard lock(gate);
        while (!entries.empty()) drops.push_back(take(entries.begin()->first).dropped);
    }
    // Run outside the gate; any watch() they make drops at once, since stopped is set.
    for (auto& dropped : drops)
        if (dropped) dropped();
}

size_t HeadWaiter::waiting() const {
    std::lock_guard lock(gate);
    return entries.size();
}

// The id must be present. by_deadline is erased by the entry's current deadline, so any deadline
// change must update both.
HeadWaiter::Entry HeadWaiter::take(uint64_t id) {
    auto found = entries.find(id);
    Entry entry = std::move(found->second);
    entries.erase(found);
    by_deadline.erase({entry.deadline, id});
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, entry.fd, nullptr);
    return entry;
}

HeadWaiter::Outcome HeadWaiter::look_at(Entry& entry, uint32_t events) {
    ssize_t queued;
    // MSG_PEEK leaves the bytes queued for the next reader, and MSG_DONTWAIT keeps a blocking
    // socket from stalling the thread.
    do queued = ::recv(entry.fd, scratch.get(), PEEK_WINDOW, MSG_PEEK | MSG_DONTWAIT);
    while (queued < 0 && errno == EINTR);
    if (queued < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return (events & (EPOLLHUP | EPOLLERR)) ? Outcome::DROPPED : Outcome::WAIT;
        }
        return Outcome::DROPPED;
    }
    if (queued == 0) return Outcome::DROPPED;  // the peer left without a byte
    auto size = static_cast<size_t>(queued);
    // A full window is handed on, and the connection's own limits judge a head that large.
    if (size == PEEK_WINDOW || is_whole_head(std::string_view(scratch.get(), size))) return Outcome::READY;
    // The peer ended its side: what it sent is all there will be.
    if (events & (EPOLLRDHUP | EPOLLHUP)) return Outcome::READY;
    if (!entry.got_bytes) entry.got_bytes = true;
    return Outcome::WAIT;
}

void HeadWaiter::run() {
    epoll_event events[64];
    while (true) {
        int timeout = -1;
        {
            std::lock_guard lock(gate);
            if (stopped) return;
            if (!by_deadline.empty()) {
                int64_t left = by_deadline.begin()->first - monotonic_us();
                // For example, 2,500 µs left gives (2500+999)/1000 = 3 ms. Rounding up avoids
                // waking just before the deadline; the 60-second cap keeps the value an int, and
                // the loop recomputes.
                timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, 60000));
            }
        }
        int count = ::epoll_wait(epoll_fd, events, 64, timeout);
        if (count < 0 && errno != EINTR) {
            sleep_us(10000);  // no state of ours can cause this; don't spin
            continue;
        }
        std::vector<Callback> calls;
        {
            std::lock_guard lock(gate);
            // After stop() nothing runs here: stop() drops every entry itself.
            if (stopped) return;
            for (int i = 0; i < count; i++) {
                uint64_t id = events[i].data.u64;
                if (id == WAKE_ID) {
                    uint64_t value;
                    [[maybe_unused]] auto got = ::read(wake_fd, &value, sizeof value);
                    continue;
                }
                auto found = entries.find(id);
                if (found == entries.end()) continue;
                Entry& entry = found->second;
                bool had_bytes = entry.got_bytes;
                Outcome outcome = look_at(entry, events[i].events);
                if (outcome == Outcome::READY) {
                    calls.push_back(take(id).ready);
                } else if (outcome == Outcome::DROPPED) {
                    calls.push_back(take(id).dropped);
                } else if (entry.got_bytes && !had_bytes) {
                    // The head has begun: the rest must follow within its own time.
                    int64_t deadline = std::min(entry.deadline, monotonic_us() + entry.head_us);
                    by_deadline.erase({entry.deadline, id});
                    entry.deadline = deadline;
                    by_deadline.emplace(deadline, id);
                }
            }
            int64_t now = monotonic_us();
            // Also catches sockets that never signalled, such as a client that connected and sent
            // nothing.
            while (!by_deadline.empty() && by_deadline.begin()->first <= now)
                calls.push_back(take(by_deadline.begin()->second).dropped);
        }
        // Outside the gate: a callback may watch another socket.
        for (auto& call : calls)
            if (call) call();
    }
}

}  // namespace Torka::Containers
