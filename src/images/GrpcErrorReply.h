#pragma once
#include "base/Duplex.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Torka::Containers {

// The smallest HTTP/2 server that lets a gRPC client read why its call failed: on a
// cleartext HTTP/2 connection (after an h2c upgrade) it answers every request stream with
// a trailers-only response, gRPC status 14 (unavailable) and a message, and keeps the
// connection's housekeeping (SETTINGS, PING) answered meanwhile. The Docker CLI's build
// path shows that message instead of a bare "connection closed".
//
// Frames follow HTTP/2's framing (a 9-byte header: 24-bit length, type, flags, 31-bit
// stream id, all big-endian); the header block uses HPACK literals without Huffman coding
// and without touching the dynamic table, so no decoder state is ever needed.
//
//   serve(connection, pending, "BuildKit isn't running")
//   <- PRI * HTTP/2.0 ... SETTINGS, HEADERS(1), HEADERS(3)
//   -> SETTINGS, SETTINGS(ACK), HEADERS(1, END_STREAM|END_HEADERS), HEADERS(3, ...)
class GrpcErrorReply {
public:
    // The whole exchange ends by this time at the latest: the client is closed then.
    static constexpr std::chrono::milliseconds TIME_LIMIT{30000};
    static constexpr std::string_view CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    static constexpr size_t FRAME_HEADER_SIZE = 9;

    enum FrameType : uint8_t { HEADERS = 1, SETTINGS = 4, PING = 6, GOAWAY = 7 };
    static constexpr uint8_t ACK = 0x1;          // on SETTINGS and PING
    static constexpr uint8_t END_STREAM = 0x1;   // on HEADERS
    static constexpr uint8_t END_HEADERS = 0x4;  // on HEADERS

    // gRPC's status "unavailable".
    static constexpr int GRPC_UNAVAILABLE = 14;
    // The longest message sent (in bytes, before escaping): its escaped form, at most three
    // times as long, keeps the header block inside HTTP/2's smallest maximum frame size.
    static constexpr size_t MESSAGE_LIMIT = 4096;
    // Streams answered on one connection before it is given up.
    static constexpr size_t STREAM_LIMIT = 1000;

    // Answers the HTTP/2 client `client`, whose first bytes `pending` were read already,
    // with gRPC errors carrying `message`. Returns when the client closes, sends GOAWAY,
    // sends something that isn't HTTP/2, when a write fails, or once `limit` has passed
    // (a watchdog then closes `client`, which ends any read or write blocked on it).
    static void serve(Duplex& client, std::string_view pending, const std::string& message,
                      std::chrono::milliseconds limit = TIME_LIMIT);

    // ---- Pure parts ----

    // One frame: the 9-byte header and the payload (whose length must fit 24 bits).
    static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
    // The trailers-only response: ":status: 200" (static table entry 8), "content-type:
    // application/grpc" (literal with the name of static entry 31), "grpc-status: 14" and
    // "grpc-message" (literals with new names), none of them indexed.
    static std::string header_block(std::string_view message);
    // The grpc-message form of a text: bytes below 0x20, above 0x7E and "%" become "%XX"
    // (upper-case hex); at most MESSAGE_LIMIT bytes of `message` are taken.
    static std::string escape_message(std::string_view message);
    // An HPACK integer (RFC 7541, 5.1) with a `prefix_bits`-bit prefix whose first byte
    // carries `first_byte` in its bits above the prefix.
    static void append_integer(std::string& out, uint64_t value, int prefix_bits, uint8_t first_byte = 0);
    // An HPACK string literal, not Huffman-coded: its length (7-bit prefix) and its bytes.
    static void append_string(std::string& out, std::string_view text);
};

}  // namespace Torka::Containers
