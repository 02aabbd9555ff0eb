#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace Torka::Containers {

// A two-way byte stream: an API client connection after a hijack, or a
// connection into the VM. Relays join two of them (relay_join).
class Duplex {
public:
    virtual ~Duplex() = default;
    // Reads at most buffer.size() bytes; 0 at end of stream, on any error and once closed.
    virtual size_t read_into(std::span<char> buffer) = 0;
    // Writes all bytes; true when all were written. An empty write is true.
    virtual bool write(std::string_view data) = 0;
    // Ends the sending direction only; the peer reads end of stream.
    virtual void close_write() = 0;
    // Closes both directions; idempotent.
    virtual void close() = 0;
};

}  // namespace Torka::Containers
