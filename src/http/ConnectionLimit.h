#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace Torka::Containers {

// Bounds how many connections a listener serves at once. Each served connection holds a
// slot for its whole life (also after a hijack hands it to a relay), and with it the one
// thread that reads it and the few its handler starts; a connection that finds no free
// slot is refused at once with a 503 answer instead of getting a thread of its own.
// Thread-safe. Slots may outlive the limit object that gave them.
class ConnectionLimit {
public:
    // Connections the API socket serves at once.
    static constexpr size_t API_CONNECTIONS = 256;
    // Connections the VM's docker.sock serves at once; containers get a pool of their own,
    // so they can never lock the host's clients out.
    static constexpr size_t GUEST_CONNECTIONS = 128;

    explicit ConnectionLimit(size_t capacity);

    // A slot, given back when the last copy of the returned pointer is dropped; null when
    // all slots are taken.
    std::shared_ptr<void> try_take();
    size_t in_use() const;
    size_t capacity() const;

    // The answer a refused connection gets: 503 with a JSON message naming the limit.
    std::string refusal() const;
    // Sends refusal() on the freshly accepted socket `fd` without ever waiting (what doesn't
    // fit the socket's buffer is dropped) and closes it.
    void refuse(int fd) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Torka::Containers
