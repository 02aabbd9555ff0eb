/*
 * A single-threaded poll loop woken through an eventfd. Other threads queue work, timers, signal
 * watches or a quit request under gate, then write to the eventfd so that poll returns. Each pass
 * of run rebuilds the signalfd if the watches changed and computes a poll timeout from pending
 * work and the nearest timer. It then drains signals, queued work and due timers in that order.
 * Callbacks run with gate released, so they may call back into the loop.
 */
#include "base/MainLoop.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

#include "base/Time.h"

namespace Torka::Containers {

MainLoop::MainLoop() {
    // Non-blocking, so the drain read in run never stalls when the counter is zero.
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainLoop::~MainLoop() {
    ::close(wake_fd);
    if (signal_fd >= 0) ::close(signal_fd);
}

void MainLoop::block_signals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void MainLoop::wake() {
    uint64_t one = 1;
    // Each write adds 1 to the eventfd counter; several wakes before poll returns collapse into
    // one readable event.
    [[maybe_unused]] auto ignored = ::write(wake_fd, &one, sizeof one);
}

void MainLoop::watch_signal_once(int signal, std::function<void()> on_signal) {
    {
        std::lock_guard lock(gate);
        signal_watches[signal] = std::move(on_signal);
        signals_changed = true;
    }
    wake();
}

uint64_t MainLoop::add_timeout(int64_t interval_us, std::function<bool()> tick) {
    uint64_t id;
    {
        std::lock_guard lock(gate);
        id = next_timer++;
        timers[id] = Timer{monotonic_us() + interval_us, interval_us, std::move(tick)};
    }
    wake();
    return id;
}

void MainLoop::remove_timeout(uint64_t id) {
    std::lock_guard lock(gate);
    timers.erase(id);
}

void MainLoop::invoke(std::function<void()> work) {
    {
        std::lock_guard lock(gate);
        pending.push_back(std::move(work));
    }
    wake();
}

void MainLoop::quit() {
    {
        std::lock_guard lock(gate);
        quitting = true;
    }
    wake();
}

// Called on the loop thread with `gate` held.
void MainLoop::rebuild_signal_fd() {
    sigset_t set;
    sigemptyset(&set);
    for (auto& [signal, watch] : signal_watches) sigaddset(&set, signal);
    // Passing the current descriptor updates its mask in place; passing -1 on the first call
    // creates it.
    signal_fd = ::signalfd(signal_fd, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signals_changed = false;
}

void MainLoop::run() {
    while (true) {
        int timeout_ms = -1;
        {
            std::lock_guard lock(gate);
            // quit is checked only here, so work queued after it is left unrun.
            if (quitting) return;
            if (signals_changed) rebuild_signal_fd();
            if (!pending.empty()) {
                timeout_ms = 0;
            } else if (!timers.empty()) {
                int64_t now = monotonic_us(), soonest = INT64_MAX;
                for (auto& [id, timer] : timers) soonest = std::min(soonest, timer.due);
                int64_t wait = soonest - now;
                // Rounded up to whole milliseconds so poll doesn't return just before the timer is
                // due and spin; for example, 1500 µs waits 2 ms. The wait is capped at 60 s.
                timeout_ms = wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>((wait + 999) / 1000, 60000));
            }
        }
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int ready = ::poll(fds, signal_fd >= 0 ? 2 : 1, timeout_ms);
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            // Reading resets the counter so the next poll blocks again.
            [[maybe_unused]] auto ignored = ::read(wake_fd, &count, sizeof count);
        }
        std::vector<std::function<void()>> work;
        if (signal_fd >= 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo info;
            // The descriptor is non-blocking, so this ends once no more signals are queued.
            while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                std::lock_guard lock(gate);
                auto found = signal_watches.find(static_cast<int>(info.ssi_signo));
                if (found == signal_watches.end()) continue;
                // The watch is moved out and erased so it fires only once; it runs later, with the
                // lock released.
                work.push_back(std::move(found->second));
                signal_watches.erase(found);
                // A removed watch leaves the signal to its default action: unblock it.
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, static_cast<int>(info.ssi_signo));
                signals_changed = true;
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            }
        }
        {
            std::lock_guard lock(gate);
            // Work that callbacks queue from here on lands in pending and runs on the next pass.
            for (auto& item : pending) work.push_back(std::move(item));
            pending.clear();
        }
        for (auto& item : work) item();
        // Timers: run the due ones outside the lock, then reschedule or drop them.
        std::vector<std::pair<uint64_t, std::function<bool()>>> due;
        {
            std::lock_guard lock(gate);
            int64_t now = monotonic_us();
            for (auto& [id, timer] : timers)
                if (timer.due <= now) due.emplace_back(id, timer.tick);
        }
        for (auto& [id, tick] : due) {
            bool again = tick();
            std::lock_guard lock(gate);
            // The timer is looked up again because the tick itself, or another thread, may have
            // removed it.
            auto found = timers.find(id);
            if (found == timers.end()) continue;
            // The next due time counts from when the tick finished, not from the previous due
            // time.
            if (again) found->second.due = monotonic_us() + found->second.interval;
            else timers.erase(found);
        }
    }
}

}  // namespace Torka::Containers
