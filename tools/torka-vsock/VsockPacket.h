// VsockPacket.h
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace Torka::Containers {

// Values of the virtio socket device's packet header. Every packet on the rx
// and tx queues starts with this header (44 bytes, little-endian on the wire);
// the payload, `len` bytes, follows it for RW packets only.
namespace Vsock {
inline constexpr size_t kHeaderSize = 44;
inline constexpr uint64_t kHostCid = 2;

inline constexpr uint16_t kTypeStream = 1;

inline constexpr uint16_t kOpInvalid = 0;
inline constexpr uint16_t kOpRequest = 1;
inline constexpr uint16_t kOpResponse = 2;
inline constexpr uint16_t kOpRst = 3;
inline constexpr uint16_t kOpShutdown = 4;
inline constexpr uint16_t kOpRw = 5;
inline constexpr uint16_t kOpCreditUpdate = 6;
inline constexpr uint16_t kOpCreditRequest = 7;

// Bits of `flags` in a SHUTDOWN packet: the sender will receive no more
// (RECEIVE) or send no more (SEND). Once set they stay set.
inline constexpr uint32_t kShutdownReceive = 1;
inline constexpr uint32_t kShutdownSend = 2;
inline constexpr uint32_t kShutdownBoth = kShutdownReceive | kShutdownSend;
}  // namespace Vsock

// The decoded packet header.
struct VsockHeader {
    uint64_t src_cid = 0;
    uint64_t dst_cid = 0;
    uint32_t src_port = 0;
    uint32_t dst_port = 0;
    uint32_t len = 0;
    uint16_t type = 0;
    uint16_t op = 0;
    uint32_t flags = 0;
    uint32_t buf_alloc = 0;
    uint32_t fwd_cnt = 0;

    bool operator==(const VsockHeader&) const = default;
};

// Writes `header` into the first 44 bytes of `out` (which must hold them).
void encode_header(const VsockHeader& header, std::span<uint8_t, Vsock::kHeaderSize> out);

// Reads a header from 44 bytes of packet.
VsockHeader decode_header(std::span<const uint8_t, Vsock::kHeaderSize> in);

// A short name of an op for log lines ("REQUEST", "RW", ... or "op 9").
const char* op_name(uint16_t op);

}  // namespace Torka::Containers
