// VsockPacket_test.cpp
#include "VsockPacket.h"

#include <gtest/gtest.h>

#include <array>

using namespace Torka::Containers;

namespace {

// The array starts zeroed and is returned by value, so comparisons cover all kHeaderSize bytes.
std::array<uint8_t, Vsock::kHeaderSize> encoded(const VsockHeader& h) {
    std::array<uint8_t, Vsock::kHeaderSize> bytes{};
    encode_header(h, bytes);
    return bytes;
}

}  // namespace

TEST(VsockPacket, EncodesEveryFieldLittleEndianAtItsOffset) {
    VsockHeader h;
    // Each value uses distinct bytes, so a misplaced, truncated or byte-swapped field changes the
    // comparison.
    h.src_cid = 0x0102030405060708ull;
    h.dst_cid = 2;
    h.src_port = 0x11223344;
    h.dst_port = 1024;
    h.len = 0x00010000;
    h.type = Vsock::kTypeStream;
    h.op = Vsock::kOpCreditUpdate;
    h.flags = Vsock::kShutdownBoth;
    h.buf_alloc = 0xa0b0c0d0;
    h.fwd_cnt = 0xfffffffe;
    auto b = encoded(h);
    const std::array<uint8_t, Vsock::kHeaderSize> expected = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,   // src_cid
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // dst_cid
        0x44, 0x33, 0x22, 0x11,                           // src_port
        0x00, 0x04, 0x00, 0x00,                           // dst_port
        0x00, 0x00, 0x01, 0x00,                           // len
        0x01, 0x00,                                       // type
        0x06, 0x00,                                       // op
        0x03, 0x00, 0x00, 0x00,                           // flags
        0xd0, 0xc0, 0xb0, 0xa0,                           // buf_alloc
        0xfe, 0xff, 0xff, 0xff,                           // fwd_cnt
    };
    EXPECT_EQ(b, expected);
    // Decoding the encoded bytes must give back an equal header.
    EXPECT_EQ(decode_header(b), h);
}

TEST(VsockPacket, RoundTripsExtremeValues) {
    // All zeros, all ones and a typical header catch truncation or sign extension. The
    // initializers follow the field order src_cid, dst_cid, src_port, dst_port, len, type, op,
    // flags, buf_alloc, fwd_cnt.
    const VsockHeader cases[] = {
        VsockHeader{},
        VsockHeader{~0ull, ~0ull, ~0u, ~0u, ~0u, 0xffff, 0xffff, ~0u, ~0u, ~0u},
        VsockHeader{3, 2, 49152, 2376, 65536, 1, Vsock::kOpRw, 0, 262144, 123456},
    };
    for (const VsockHeader& h : cases)
        EXPECT_EQ(decode_header(encoded(h)), h);
}

TEST(VsockPacket, NamesOps) {
    EXPECT_STREQ(op_name(Vsock::kOpRequest), "REQUEST");
    EXPECT_STREQ(op_name(Vsock::kOpCreditRequest), "CREDIT_REQUEST");
    // An unmatched op code gives a fixed string rather than a null pointer.
    EXPECT_STREQ(op_name(42), "unknown op");
}
