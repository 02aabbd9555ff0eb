// Feeds arbitrary bytes to an API connection as a client would send them, and reads
// them back as requests and bodies the way the router does: every request, its
// query and header accessors, then its body by length or in chunks. Nothing may
// crash, leak, read out of bounds or wait: the client's side is ended before
// reading starts, so every read sees the end of the stream eventually.
//
// The first input byte picks how bodies are read (piece size, read_all, json,
// save-like draining); the rest is the byte stream of the connection.
#include "base/DockerError.h"
#include "http/HttpConnection.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using namespace Torka::Containers;

namespace {

// Everything a handler might look at; the results are folded so they are not optimised away.
size_t touch(const HttpRequest& request) {
    size_t seen = request.path.size() + request.components.size() + request.method.size();
    if (request.api_version) seen += request.api_version->size();
    for (const auto& [name, values] : request.filters()) seen += name.size() + values.size();
    seen += static_cast<size_t>(request.int_value("n") & 1) + request.flag("all") + request.has("x");
    seen += request.values("all").size() + request.value("filters").value_or("").size();
    seen += request.header("Content-Type").value_or("").size() + request.wants_upgrade();
    return seen;
}

size_t read_body(HttpBody& body, uint8_t mode) {
    size_t seen = 0;
    switch (mode % 5) {
    case 0:
        while (auto piece = body.read(1 + mode / 5)) seen += piece->size();
        break;
    case 1:
        while (auto piece = body.read(HttpBody::PIECE)) seen += piece->size();
        break;
    case 2:
        seen += body.read_all(1 + mode).size();
        break;
    case 3:
        try {
            seen += body.json().size();
        } catch (const DockerError& error) {
            seen += static_cast<size_t>(error.status());  // a body over the limit, answered by the router
        }
        break;
    default:
        break;  // only drained below
    }
    body.drain();
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs must fit the socket's buffer: the whole stream is queued before reading.
    if (size == 0 || size > 128 * 1024) return 0;
    uint8_t mode = data[0];
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int room = 4 * 1024 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    while (!stream.empty()) {
        ssize_t sent = ::send(fds[0], stream.data(), stream.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) break;  // a full buffer only shortens the stream
        stream.remove_prefix(static_cast<size_t>(sent));
    }
    ::shutdown(fds[0], SHUT_WR);

    size_t seen = 0;
    {
        auto connection = std::make_shared<HttpConnection>(fds[1]);
        while (auto next = connection->read_request()) {
            auto& [request, body] = *next;
            seen += touch(request);
            seen += read_body(body, mode);
            seen += connection->is_head();
        }
        seen += connection->take_buffered().size();
        seen += connection->is_peer_gone();
    }
    ::close(fds[0]);
    return seen == SIZE_MAX ? -1 : 0;
}
