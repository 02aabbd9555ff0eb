#include "vm/GuestSocket.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace Torka::Containers {

GuestSocket::GuestSocket(int fd, Closed on_close) : fd_(fd), on_close_(std::move(on_close)) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

std::shared_ptr<GuestSocket> GuestSocket::from_fd(int fd, Closed on_close) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0)
        throw std::system_error(fd < 0 ? EBADF : errno, std::generic_category(), "not a socket descriptor");
    return std::make_shared<GuestSocket>(fd, std::move(on_close));
}

GuestSocket::~GuestSocket() { close(); }

bool GuestSocket::enter() {
    users.fetch_add(1);
    if (closed_.load() != 0) {
        leave();
        return false;
    }
    return true;
}

void GuestSocket::leave() {
    // The last user after a close releases the descriptor that close() had to leave open.
    if (users.fetch_sub(1) == 1 && closed_.load() != 0) release_descriptor();
}

void GuestSocket::release_descriptor() {
    if (released.exchange(true)) return;
    ::close(fd_);
    if (on_close_) {
        auto callback = std::move(on_close_);
        on_close_ = nullptr;
        callback();
    }
}

size_t GuestSocket::read_into(std::span<char> buffer) {
    if (buffer.empty() || !enter()) return 0;
    ssize_t got;
    do got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    while (got < 0 && errno == EINTR);
    leave();
    return got > 0 ? static_cast<size_t>(got) : 0;
}

bool GuestSocket::write(std::string_view data) {
    if (data.empty()) return true;
    if (!enter()) return false;
    bool ok = true;
    {
        std::lock_guard lock(gate);
        while (!data.empty()) {
            ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0 || closed_.load() != 0) {
                ok = false;
                break;
            }
            data.remove_prefix(static_cast<size_t>(sent));
        }
    }
    leave();
    return ok;
}

void GuestSocket::close_write() {
    if (!enter()) return;
    ::shutdown(fd_, SHUT_WR);
    leave();
}

void GuestSocket::close() {
    // close() is a user of the descriptor until its shutdown returned: a reader that leaves
    // between the marking and the shutdown must not release the descriptor under it, or the
    // shutdown could hit an unrelated socket that got the number meanwhile.
    users.fetch_add(1);
    // The shutdown wakes any read or write blocked on another thread; the descriptor itself
    // is closed by whoever is last, this call or that operation.
    if (closed_.exchange(1) == 0) ::shutdown(fd_, SHUT_RDWR);
    leave();
}

std::optional<std::string> GuestSocket::read(size_t max) {
    std::string buffer(max, '\0');
    size_t got = read_into(buffer);
    if (got == 0) return std::nullopt;
    buffer.resize(got);
    return buffer;
}

std::optional<std::string> GuestSocket::read_exactly(size_t count) {
    std::string result;
    char chunk[65536];
    while (result.size() < count) {
        size_t want = std::min(sizeof chunk, count - result.size());
        size_t got = read_into(std::span<char>(chunk, want));
        if (got == 0) return std::nullopt;
        result.append(chunk, got);
    }
    return result;
}

}  // namespace Torka::Containers
