/*
 * Relays two Duplex streams in both directions, one direction on a named thread and the other on
 * the caller's; copy_stream uses one 64 KiB buffer per direction.
 */
#include "vm/Relay.h"

#include "base/Threads.h"

#include <vector>

namespace Torka::Containers {

void copy_stream(Duplex& from, Duplex& to) {
    std::vector<char> buffer(65536);
    while (true) {
        size_t got = from.read_into(buffer);
        if (got == 0) return;
        if (!to.write(std::string_view(buffer.data(), got))) return;
    }
}

void relay_join(Duplex& client, Duplex& upstream, const Closed& end_client) {
    auto sending = named_thread("Relay", [&client, &upstream] {
        copy_stream(client, upstream);
        upstream.close_write();
    });
    copy_stream(upstream, client);
    if (end_client) end_client();
    client.close();
    sending.join();
    upstream.close();
}

}  // namespace Torka::Containers
