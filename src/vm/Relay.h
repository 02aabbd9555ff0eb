#pragma once
#include "base/Duplex.h"
#include "vm/GuestSocket.h"

namespace Torka::Containers {

// Joins two streams until both directions ended: a thread "Relay" copies `client` to
// `upstream` (then half-closes `upstream`), while the calling thread copies `upstream` to
// `client`. When the upstream side is done, `end_client` runs (if given) and `client` is
// closed, which also ends the "Relay" thread if the client was still sending; then that
// thread is joined and `upstream` closed. Blocks for the whole relay.
void relay_join(Duplex& client, Duplex& upstream, const Closed& end_client = {});

// Copies `from` to `to` in 64 KiB chunks until `from` ends or a write fails.
void copy_stream(Duplex& from, Duplex& to);

}  // namespace Torka::Containers
