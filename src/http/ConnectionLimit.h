#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace Torka::Containers {

// Bounds how many requests a listener serves at once. A connection holds a slot while a
// request of it is in progress (from its whole head to the handler's next read, or for the
// rest of its life after a hijack hands it to a relay), and with it the thread that serves
// it and the few its handler starts; a connection that sent nothing, or that waits between
// requests, holds none. A request that finds no free slot is refused at once with a 503
// answer instead of getting a thread of its own.
// Thread-safe. Slots may outlive the limit object that gave them; copies share the slots.
class ConnectionLimit {
public:
    // Requests the API socket serves at once.
    static constexpr size_t API_CONNECTIONS = 256;
    // Requests the VM's docker.sock serves at once; containers get a pool of their own,
    // so they can never lock the host's clients out.
    static constexpr size_t GUEST_CONNECTIONS = 128;
    // Connections of the VM's docker.sock that wait on a thread of their own for their next
    // request (a kept-alive connection); one more ends after its answer instead.
    static constexpr size_t GUEST_IDLE_CONNECTIONS = 128;

    explicit ConnectionLimit(size_t capacity);

    // A slot, given back when the last copy of the returned pointer is dropped; null when
    // all slots are taken.
    std::shared_ptr<void> try_take();
    size_t in_use() const;
    size_t capacity() const;

    // The answer a refused connection gets: 503 with a JSON message naming the limit.
    std::string refusal() const;
    // Sends refusal() on the socket `fd` without ever waiting (what doesn't fit the socket's
    // buffer is dropped), ends its sending side and drops what the client had sent already;
    // the descriptor stays open.
    void answer_refusal(int fd) const;
    // answer_refusal(), then closes `fd`.
    void refuse(int fd) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Torka::Containers
