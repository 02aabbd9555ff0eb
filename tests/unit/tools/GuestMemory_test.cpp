// GuestMemory_test.cpp
#include "GuestMemory.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Torka::Containers;

namespace {

// Two regions that are adjacent in guest memory but not in host memory, and
// a third far away, like RAM split around a hole.
struct Layout {
    std::vector<uint8_t> low = std::vector<uint8_t>(0x1000);
    std::vector<uint8_t> high = std::vector<uint8_t>(0x1000);
    std::vector<uint8_t> far = std::vector<uint8_t>(0x100);
    GuestMemory memory;
    Layout() {
        memory.set_regions({
            MemoryRegion{0x10000, 0x1000, 0x7000000, low.data()},
            MemoryRegion{0x11000, 0x1000, 0x9000000, high.data()},
            MemoryRegion{0xfffffffffffff000ull, 0x100, 0xa000000, far.data()},
        });
    }
};

}  // namespace

TEST(GuestMemory, TranslatesWithinOneRegionOnly) {
    Layout l;
    struct Case {
        uint64_t addr, len;
        uint8_t* expected;
    };
    const Case cases[] = {
        {0x10000, 0x1000, l.low.data()},
        {0x10ff0, 0x10, l.low.data() + 0xff0},
        {0x10ff0, 0x11, nullptr},   // runs into the next region: not contiguous on the host
        {0x11000, 1, l.high.data()},
        {0x12000, 1, nullptr},      // just past the end
        {0xffff, 1, nullptr},       // just before the start
        {0x10000, 0, l.low.data()},
        {0xfffffffffffff0f0ull, 0x10, l.far.data() + 0xf0},
        {0xfffffffffffff0f0ull, 0x11, nullptr},
        {0x10000, ~0ull, nullptr},  // a length that would wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(l.memory.guest_to_host(c.addr, c.len), c.expected) << std::hex << c.addr << "+" << c.len;
}

TEST(GuestMemory, TranslatesUserAddresses) {
    Layout l;
    EXPECT_EQ(l.memory.user_to_host(0x7000010, 0x10), l.low.data() + 0x10);
    EXPECT_EQ(l.memory.user_to_host(0x9000ff0, 0x10), l.high.data() + 0xff0);
    EXPECT_EQ(l.memory.user_to_host(0x9000ff0, 0x11), nullptr);
    EXPECT_EQ(l.memory.user_to_host(0x10000, 1), nullptr);   // a guest address is not a user address
}

TEST(GuestMemory, SplitsRangesAcrossAdjacentRegions) {
    Layout l;
    std::vector<iovec> pieces;
    ASSERT_TRUE(l.memory.guest_to_iovecs(0x10f00, 0x200, pieces));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].iov_base, l.low.data() + 0xf00);
    EXPECT_EQ(pieces[0].iov_len, 0x100u);
    EXPECT_EQ(pieces[1].iov_base, l.high.data());
    EXPECT_EQ(pieces[1].iov_len, 0x100u);

    pieces.clear();
    EXPECT_FALSE(l.memory.guest_to_iovecs(0x11f00, 0x200, pieces));   // runs off the end
    pieces.clear();
    EXPECT_FALSE(l.memory.guest_to_iovecs(0xfffffffffffff000ull, 0x200, pieces));
    pieces.clear();
    EXPECT_TRUE(l.memory.guest_to_iovecs(0x5, 0, pieces));   // nothing to map
    EXPECT_TRUE(pieces.empty());
}
