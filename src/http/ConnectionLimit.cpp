#include "http/ConnectionLimit.h"

#include "base/JsonData.h"
#include "http/HttpConnection.h"

#include <atomic>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace Torka::Containers {

struct ConnectionLimit::State {
    explicit State(size_t capacity_) : capacity(capacity_) {}
    const size_t capacity;
    std::atomic<size_t> used{0};
};

ConnectionLimit::ConnectionLimit(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

std::shared_ptr<void> ConnectionLimit::try_take() {
    size_t used = state_->used.load();
    do {
        if (used >= state_->capacity) return nullptr;
    } while (!state_->used.compare_exchange_weak(used, used + 1));
    // The slot keeps the counter alive, so it may be given back after the limit is gone.
    auto state = state_;
    return std::shared_ptr<void>(state.get(), [state](void*) { state->used.fetch_sub(1); });
}

size_t ConnectionLimit::in_use() const { return state_->used.load(); }

size_t ConnectionLimit::capacity() const { return state_->capacity; }

std::string ConnectionLimit::refusal() const {
    Json body = JsonData::object_node();
    body["message"] = "The engine is serving " + std::to_string(state_->capacity) +
                      " connections on this socket, as many as it serves at once. Try again when some have ended.";
    std::string data = JsonData::line(body);
    return HttpConnection::head(503, {"Content-Type: application/json", "Content-Length: " + std::to_string(data.size()),
                                      "Connection: close"}) +
           data;
}

void ConnectionLimit::answer_refusal(int fd) const {
    std::string answer = refusal();
    ssize_t sent;
    do sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    ::shutdown(fd, SHUT_WR);
    // What the client sent already is read and dropped (without waiting for more), so the
    // close ends its stream cleanly rather than as a reset after the answer.
    char unread[4096];
    for (int pieces = 0; pieces < 16; pieces++) {
        ssize_t got = ::recv(fd, unread, sizeof unread, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
    }
}

void ConnectionLimit::refuse(int fd) const {
    answer_refusal(fd);
    ::close(fd);
}

}  // namespace Torka::Containers
