// Virtqueue_test.cpp
#include "Virtqueue.h"

#include "FakeGuest.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

using namespace Torka::Containers;
using namespace Torka::Containers::Testing;

namespace {

using D = DriverRing;

// A 1 MiB memory, an 8-entry ring laid out by the driver, and a started queue with indirect
// descriptors enabled.
struct Ring {
    FakeMemory mem{1 << 20};
    DriverRing driver{mem, 8};
    Virtqueue queue;
    Ring() {
        driver.configure(queue);
        queue.set_indirect(true);
        EXPECT_TRUE(queue.start(mem.memory));
    }
};

}  // namespace

// Each case starts from the driver's valid layout and changes only the size or the descriptor
// address, so the failure comes from that one change. Avail and used are placed 128 and 256 bytes
// after the table: 8 descriptors of 16 bytes take 128 bytes.
TEST(Virtqueue, RefusesRingsItCannotUse) {
    FakeMemory mem{1 << 20};
    DriverRing driver{mem, 8};
    struct Case {
        const char* what;
        uint32_t size;
        int64_t desc_shift;
    };
    const Case cases[] = {
        {"size 0", 0, 0},
        {"size not a power of two", 6, 0},
        {"size too large", 65536, 0},
        {"misaligned descriptor table", 8, 8},
        {"table outside memory", 8, int64_t(1) << 40},
    };
    for (const Case& c : cases) {
        Virtqueue q;
        driver.configure(q);
        q.set_size(c.size);
        q.set_addresses(mem.user(driver.desc_table()) + static_cast<uint64_t>(c.desc_shift),
                        mem.user(driver.desc_table() + 128), mem.user(driver.desc_table() + 256));
        EXPECT_FALSE(q.start(mem.memory)) << c.what;
        EXPECT_FALSE(q.started()) << c.what;
    }
    Virtqueue good;
    driver.configure(good);
    EXPECT_TRUE(good.start(mem.memory));
}

// The chain 3 → 5 → 1 is walked by next, not by index. Its one readable piece is 100 bytes, and
// its writable pieces are 200 + 300 = 500 bytes, with c second.
TEST(Virtqueue, ParsesReadableThenWritablePieces) {
    Ring r;
    uint64_t a = r.mem.alloc(100), b = r.mem.alloc(200), c = r.mem.alloc(300);
    r.driver.set_desc(3, a, 100, D::kNext, 5);
    r.driver.set_desc(5, b, 200, D::kNext | D::kWrite, 1);
    r.driver.set_desc(1, c, 300, D::kWrite, 0);
    r.driver.publish(3);

    DescriptorChain chain;
    ASSERT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN);
    EXPECT_EQ(chain.head, 3);
    ASSERT_EQ(chain.readable.size(), 1u);
    EXPECT_EQ(chain.readable[0].iov_base, r.mem.at(a));
    EXPECT_EQ(chain.readable_len, 100u);
    ASSERT_EQ(chain.writable.size(), 2u);
    EXPECT_EQ(chain.writable[1].iov_base, r.mem.at(c));
    EXPECT_EQ(chain.writable_len, 500u);
    EXPECT_EQ(r.queue.pop(chain), Virtqueue::Pop::EMPTY);
}

// The head descriptor's length is the table size, 48 bytes. Entry 0 chains to entry 2 at table +
// 32, and entry 1 stays zero and unused. That gives a 44-byte readable header and a 4096-byte
// writable buffer.
TEST(Virtqueue, FollowsAnIndirectTable) {
    Ring r;
    uint64_t table = r.mem.alloc(3 * 16, 16);
    uint64_t a = r.mem.alloc(44), b = r.mem.alloc(4096);
    D::write_desc(r.mem.at(table), a, 44, D::kNext, 2);
    D::write_desc(r.mem.at(table + 32), b, 4096, D::kWrite, 0);
    r.driver.set_desc(0, table, 3 * 16, D::kIndirect, 0);
    r.driver.publish(0);
    DescriptorChain chain;
    ASSERT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN);
    EXPECT_EQ(chain.readable_len, 44u);
    EXPECT_EQ(chain.writable_len, 4096u);
}

// Each bad chain sits at head 0 and a good one at head 4. The bad chain must come back as a used
// entry with id 0 and length 0, and the next pop must still yield head 4. Examples: next 8 is out
// of range in an 8-entry ring, a 24-byte indirect table is not a whole number of 16-byte entries,
// and a buffer at 1 MiB − 8 with length 16 runs 8 bytes past the end.
TEST(Virtqueue, ReturnsMalformedChainsUnusedAndKeepsGoing) {
    struct Case {
        const char* what;
        void (*build)(Ring&);
    };
    const Case cases[] = {
        {"a loop", [](Ring& r) {
             uint64_t a = r.mem.alloc(16);
             r.driver.set_desc(0, a, 16, D::kNext, 1);
             r.driver.set_desc(1, a, 16, D::kNext, 0);
         }},
        {"next out of range", [](Ring& r) { r.driver.set_desc(0, r.mem.alloc(16), 16, D::kNext, 8); }},
        {"readable after writable", [](Ring& r) {
             r.driver.set_desc(0, r.mem.alloc(16), 16, D::kWrite | D::kNext, 1);
             r.driver.set_desc(1, r.mem.alloc(16), 16, 0, 0);
         }},
        {"buffer outside guest memory", [](Ring& r) { r.driver.set_desc(0, 0x1000, 16, 0, 0); }},
        {"buffer running off the end of memory", [](Ring& r) {
             r.driver.set_desc(0, FakeMemory::kGuestBase + (1 << 20) - 8, 16, 0, 0);
         }},
        {"indirect with next", [](Ring& r) {
             uint64_t t = r.mem.alloc(16, 16);
             D::write_desc(r.mem.at(t), r.mem.alloc(8), 8, 0, 0);
             r.driver.set_desc(0, t, 16, D::kIndirect | D::kNext, 1);
         }},
        {"indirect table of odd size", [](Ring& r) { r.driver.set_desc(0, r.mem.alloc(24, 16), 24, D::kIndirect, 0); }},
        {"indirect inside indirect", [](Ring& r) {
             uint64_t t = r.mem.alloc(16, 16);
             D::write_desc(r.mem.at(t), t, 16, D::kIndirect, 0);
             r.driver.set_desc(0, t, 16, D::kIndirect, 0);
         }},
        {"loop inside an indirect table", [](Ring& r) {
             uint64_t t = r.mem.alloc(32, 16);
             D::write_desc(r.mem.at(t), r.mem.alloc(8), 8, D::kNext, 1);
             D::write_desc(r.mem.at(t + 16), r.mem.alloc(8), 8, D::kNext, 0);
             r.driver.set_desc(0, t, 32, D::kIndirect, 0);
         }},
    };
    for (const Case& c : cases) {
        Ring r;
        c.build(r);
        r.driver.publish(0);
        // A good chain behind the bad one is still served.
        r.driver.set_desc(4, r.mem.alloc(8), 8, 0, 0);
        r.driver.publish(4);
        DescriptorChain chain;
        EXPECT_EQ(r.queue.pop(chain), Virtqueue::Pop::BAD_CHAIN) << c.what;
        EXPECT_EQ(r.driver.used_idx(), 1) << c.what;
        EXPECT_EQ(r.driver.used(0).id, 0u) << c.what;
        EXPECT_EQ(r.driver.used(0).len, 0u) << c.what;
        EXPECT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN) << c.what;
        EXPECT_EQ(chain.head, 4) << c.what;
    }
}

// Unlike a bad chain, these cannot be handed back: head 8 is not a slot in an 8-entry table, and
// avail index 9 claims 9 pending entries in a ring of 8.
TEST(Virtqueue, ReportsABrokenRing) {
    {
        Ring r;
        r.driver.publish(8);   // a head beyond the table
        DescriptorChain chain;
        EXPECT_EQ(r.queue.pop(chain), Virtqueue::Pop::BROKEN);
    }
    {
        Ring r;
        r.driver.set_avail_idx(9);   // more entries than the ring has
        DescriptorChain chain;
        EXPECT_EQ(r.queue.pop(chain), Virtqueue::Pop::BROKEN);
    }
}

// unpop hands back head 0 again. Only two chains stay taken, so next_avail is 2, and each push
// adds one used entry in order.
TEST(Virtqueue, PublishesUsedEntriesAndUnpops) {
    Ring r;
    for (uint16_t i = 0; i < 3; ++i) {
        r.driver.set_desc(i, r.mem.alloc(64), 64, D::kWrite, 0);
        r.driver.publish(i);
    }
    DescriptorChain chain;
    ASSERT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN);
    r.queue.unpop();
    ASSERT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN);
    EXPECT_EQ(chain.head, 0);
    r.queue.push(chain.head, 17);
    ASSERT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN);
    EXPECT_EQ(chain.head, 1);
    r.queue.push(chain.head, 0);
    EXPECT_EQ(r.driver.used_idx(), 2);
    EXPECT_EQ(r.driver.used(0).id, 0u);
    EXPECT_EQ(r.driver.used(0).len, 17u);
    EXPECT_EQ(r.driver.used(1).id, 1u);
    EXPECT_EQ(r.queue.next_avail(), 2);
}

// The queue is restarted so it picks up the new base; the used index starts at 65534 too. The four
// rounds use indices 65534, 65535, 0 and 1, so both the avail and used indices wrap to 2.
// Descriptor 2 can be reused each round because it is pushed before it is published again.
TEST(Virtqueue, WrapsItsIndicesAround) {
    Ring r;
    r.queue.set_base(65534);   // the driver's index is where the ring left off
    r.driver.set_avail_idx(65534);
    r.queue.start(r.mem.memory);
    DescriptorChain chain;
    for (int round = 0; round < 4; ++round) {
        r.driver.set_desc(2, r.mem.alloc(8), 8, 0, 0);
        r.driver.publish(2);
        ASSERT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN) << round;
        r.queue.push(chain.head, 0);
    }
    EXPECT_EQ(r.queue.next_avail(), 2);
    EXPECT_EQ(r.driver.used_idx(), 2);
}

// flush reports whether it signalled. With EVENT_IDX it signals when new − used_event − 1 < new −
// old. At the flush after take(2): old 2, new 3, and (3 − 5 − 1) wraps to 65533, which is not
// below 1. At the final flush: old 3, new 6, and 0 < 3, so it signals.
TEST(Virtqueue, InterruptsOnlyWhenTheDriverWantsIt) {
    Ring r;
    int fd = eventfd(0, EFD_NONBLOCK);
    r.queue.set_call_fd(fd);
    auto take = [&](uint16_t head) {
        r.driver.set_desc(head, r.mem.alloc(8), 8, 0, 0);
        r.driver.publish(head);
        DescriptorChain chain;
        ASSERT_EQ(r.queue.pop(chain), Virtqueue::Pop::CHAIN);
        r.queue.push(chain.head, 0);
    };
    EXPECT_FALSE(r.queue.flush());   // nothing pushed

    take(0);
    EXPECT_TRUE(r.queue.flush());
    uint64_t count = 0;
    EXPECT_EQ(read(fd, &count, sizeof count), 8);
    EXPECT_EQ(count, 1u);

    r.driver.set_avail_flags(1);   // VRING_AVAIL_F_NO_INTERRUPT
    take(1);
    EXPECT_FALSE(r.queue.flush());
    r.driver.set_avail_flags(0);

    // With EVENT_IDX the driver names the used index it wants to hear about.
    r.queue.set_event_idx(true);
    r.driver.set_used_event(5);
    take(2);   // used idx 3
    EXPECT_FALSE(r.queue.flush());
    take(3);   // 4
    take(4);   // 5
    take(5);   // 6: the range (3, 6] crosses 5 + 1
    EXPECT_TRUE(r.queue.flush());
    r.queue.enable_kicks();
    // enable_kicks publishes next_avail (6 here) as the avail event, asking to be kicked only past
    // it.
    EXPECT_EQ(r.driver.avail_event(), r.queue.next_avail());
    EXPECT_EQ(r.queue.signals_sent(), 2u);
    close(fd);
}

// Starting at offset 2 leaves room for 3 + 5 + 4 − 2 = 10 bytes, so only 10 of the 12 bytes are
// copied each way. A slice at offset 4 of length 6 skips a (3 bytes) and one byte of b, takes b's
// remaining 4 bytes, then 2 bytes of c.
TEST(Virtqueue, CopiesAcrossPieces) {
    uint8_t a[3], b[5], c[4];
    std::vector<iovec> pieces = {{a, 3}, {b, 5}, {c, 4}};
    const char text[] = "abcdefghijkl";
    EXPECT_EQ(copy_to_iovecs(pieces, 2, text, 12), 10u);   // clipped to what fits
    char back[16] = {};
    EXPECT_EQ(copy_from_iovecs(pieces, 2, back, 16), 10u);
    EXPECT_STREQ(back, "abcdefghij");
    std::vector<iovec> slice;
    EXPECT_EQ(slice_iovecs(pieces, 4, 6, slice), 6u);
    ASSERT_EQ(slice.size(), 2u);
    EXPECT_EQ(slice[0].iov_base, b + 1);
    EXPECT_EQ(slice[0].iov_len, 4u);
    EXPECT_EQ(slice[1].iov_base, c);
    EXPECT_EQ(slice[1].iov_len, 2u);
}
