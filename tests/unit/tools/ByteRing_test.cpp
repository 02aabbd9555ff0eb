// ByteRing_test.cpp
#include "ByteRing.h"

#include <gtest/gtest.h>

#include <string>

using namespace Torka::Containers;

namespace {

// Copies up to max bytes from the one or two pieces readable() reports (two when the contents wrap
// past the end of storage), then consumes exactly what was copied.
std::string drain(ByteRing& ring, size_t max) {
    iovec pieces[2];
    int count = ring.readable(pieces);
    std::string out;
    for (int i = 0; i < count && out.size() < max; ++i)
        out.append(static_cast<char*>(pieces[i].iov_base), std::min(pieces[i].iov_len, max - out.size()));
    ring.consume(out.size());
    return out;
}

}  // namespace

TEST(ByteRing, KeepsOrderAcrossTheWrap) {
    ByteRing ring(1 << 20);
    std::string all;
    std::string out;
    // Writes and partial reads of odd sizes make the contents wrap many times.
    for (int round = 0; round < 200; ++round) {
        // Chunk sizes run from 1 to 5000 bytes, and each round uses a different letter, so a
        // misplaced piece shows up as wrong output.
        std::string chunk(static_cast<size_t>(round * 37 % 5000 + 1), static_cast<char>('a' + round % 26));
        ASSERT_TRUE(ring.write(chunk.data(), chunk.size()));
        all += chunk;
        // Reads lag behind writes; round 0 reads nothing, since 0 * 53 % 4000 is 0.
        out += drain(ring, static_cast<size_t>(round * 53 % 4000));
    }
    // ~size_t(0) has no cap, so this empties the ring.
    out += drain(ring, ~size_t(0));
    EXPECT_EQ(out, all);
    EXPECT_TRUE(ring.empty());
}

TEST(ByteRing, NeverHoldsMoreThanItsLimit) {
    ByteRing ring(1000);
    std::string data(600, 'x');
    EXPECT_TRUE(ring.write(data.data(), 600));
    // 600 + 401 = 1001 is over the limit, so the whole write is refused and the size stays at 600.
    EXPECT_FALSE(ring.write(data.data(), 401));
    EXPECT_EQ(ring.size(), 600u);
    EXPECT_TRUE(ring.write(data.data(), 400));
    EXPECT_EQ(ring.room(), 0u);
    EXPECT_FALSE(ring.write(data.data(), 1));
}

TEST(ByteRing, TakesScatteredPiecesFromAnOffset) {
    ByteRing ring(1 << 20);
    char a[] = "0123", b[] = "4567", c[] = "89";
    iovec pieces[] = {{a, 4}, {b, 4}, {c, 2}};
    // Skips 3 bytes and takes 6: "3" from a, "4567" from b and "8" from c.
    ASSERT_TRUE(ring.write(pieces, 3, 3, 6));
    EXPECT_EQ(drain(ring, 100), "345678");
    ASSERT_TRUE(ring.write(pieces, 3, 0, 10));
    EXPECT_EQ(drain(ring, 100), "0123456789");
}

TEST(ByteRing, GrowsBeyondItsFirstStorageKeepingContents) {
    ByteRing ring(1 << 20);
    std::string first(60000, 'a');
    ASSERT_TRUE(ring.write(first.data(), first.size()));
    EXPECT_EQ(drain(ring, 50000), std::string(50000, 'a'));
    std::string second(200000, 'b');
    // The 10000 bytes left over plus 200000 more make 210000, still under the 1 MiB limit.
    ASSERT_TRUE(ring.write(second.data(), second.size()));   // wraps, then grows
    EXPECT_EQ(drain(ring, ~size_t(0)), std::string(10000, 'a') + second);
}
