// VsockPacket.cpp
#include "VsockPacket.h"

namespace Torka::Containers {

namespace {

// Writes the value one byte at a time, lowest byte first, so the result is little-endian whatever
// the host's byte order and needs no alignment; for example, a uint16_t 0x0102 becomes 02 01.
template <typename T>
void put_le(uint8_t* at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Each byte is widened to T before the shift, so shifts of up to 56 bits on a uint64_t stay within
// the type.
template <typename T>
T get_le(const uint8_t* at) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
    return value;
}

}  // namespace

// Field offsets: src_cid 0, dst_cid 8, src_port 16, dst_port 20, len 24,
// type 28, op 30, flags 32, buf_alloc 36, fwd_cnt 40.
void encode_header(const VsockHeader& h, std::span<uint8_t, Vsock::kHeaderSize> out) {
    uint8_t* p = out.data();
    put_le<uint64_t>(p + 0, h.src_cid);
    put_le<uint64_t>(p + 8, h.dst_cid);
    put_le<uint32_t>(p + 16, h.src_port);
    put_le<uint32_t>(p + 20, h.dst_port);
    put_le<uint32_t>(p + 24, h.len);
    put_le<uint16_t>(p + 28, h.type);
    put_le<uint16_t>(p + 30, h.op);
    put_le<uint32_t>(p + 32, h.flags);
    put_le<uint32_t>(p + 36, h.buf_alloc);
    put_le<uint32_t>(p + 40, h.fwd_cnt);
}

// Reads the same offsets encode_header writes, so an encoded and then decoded header compares
// equal to the original.
VsockHeader decode_header(std::span<const uint8_t, Vsock::kHeaderSize> in) {
    const uint8_t* p = in.data();
    VsockHeader h;
    h.src_cid = get_le<uint64_t>(p + 0);
    h.dst_cid = get_le<uint64_t>(p + 8);
    h.src_port = get_le<uint32_t>(p + 16);
    h.dst_port = get_le<uint32_t>(p + 20);
    h.len = get_le<uint32_t>(p + 24);
    h.type = get_le<uint16_t>(p + 28);
    h.op = get_le<uint16_t>(p + 30);
    h.flags = get_le<uint32_t>(p + 32);
    h.buf_alloc = get_le<uint32_t>(p + 36);
    h.fwd_cnt = get_le<uint32_t>(p + 40);
    return h;
}

// Returns string literals, which need no freeing; any value not listed maps to the one fixed
// string "unknown op".
const char* op_name(uint16_t op) {
    switch (op) {
    case Vsock::kOpInvalid: return "INVALID";
    case Vsock::kOpRequest: return "REQUEST";
    case Vsock::kOpResponse: return "RESPONSE";
    case Vsock::kOpRst: return "RST";
    case Vsock::kOpShutdown: return "SHUTDOWN";
    case Vsock::kOpRw: return "RW";
    case Vsock::kOpCreditUpdate: return "CREDIT_UPDATE";
    case Vsock::kOpCreditRequest: return "CREDIT_REQUEST";
    default: return "unknown op";
    }
}

}  // namespace Torka::Containers
