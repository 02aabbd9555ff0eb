// Credit_test.cpp
#include "Credit.h"

#include <gtest/gtest.h>

using namespace Torka::Containers;

TEST(PeerCredit, IsTheBufferMinusWhatIsInFlight) {
    struct Case {
        uint32_t buf_alloc, fwd_cnt, sent, available;
    };
    const Case cases[] = {
        {0, 0, 0, 0},                              // no buffer announced yet
        {262144, 0, 0, 262144},
        {262144, 0, 262144, 0},                    // all of it in flight
        {262144, 100000, 262144, 100000},
        {4096, 0, 8192, 0},                        // the guest shrank its buffer: 0, not a wrapped huge value
        {65536, 0xfffffff0u, 0x00000010u, 65536 - 0x20},   // counters wrap at 2^32
    };
    for (const Case& c : cases) {
        PeerCredit credit;
        credit.sent(c.sent);
        credit.update(c.buf_alloc, c.fwd_cnt);
        EXPECT_EQ(credit.available(), c.available) << c.buf_alloc << " " << c.fwd_cnt << " " << c.sent;
    }
}

TEST(LocalCredit, RefusesBytesBeyondTheAdvertisedBuffer) {
    LocalCredit credit(1000);
    EXPECT_TRUE(credit.receive(600));
    EXPECT_FALSE(credit.receive(401));
    EXPECT_TRUE(credit.receive(400));
    EXPECT_EQ(credit.buffered(), 1000u);
    EXPECT_FALSE(credit.receive(1));
    credit.forwarded(300);
    EXPECT_TRUE(credit.receive(300));   // forwarded bytes free room even before the guest hears of it
    EXPECT_FALSE(credit.receive(1));
}

TEST(LocalCredit, AnnouncesFreedSpaceWhenItMatters) {
    struct Step {
        uint32_t receive, forward;
        bool report_first;
        bool due;
    };
    // buf_alloc 1024: an update is due when the guest believes less than 512
    // bytes are free and at least 128 were freed since it last heard.
    const Step steps[] = {
        {100, 100, false, false},   // the guest believes 924 free
        {500, 0, false, false},     // 424 free in its view, but only 100 freed since
        {0, 100, false, true},      // 200 freed, view still 424
        {0, 0, true, false},        // reported: nothing new
        {300, 250, false, true},    // view 324, 250 freed
        {0, 0, true, false},
        {0, 50, false, false},      // view 574: above half again
    };
    LocalCredit credit(1024);
    int i = 0;
    for (const Step& s : steps) {
        if (s.report_first)
            credit.reported();
        ASSERT_TRUE(credit.receive(s.receive)) << i;
        credit.forwarded(s.forward);
        EXPECT_EQ(credit.update_due(), s.due) << "step " << i << " view " << credit.peer_view_free();
        ++i;
    }
}

TEST(LocalCredit, TellsAStalledSenderOnceAnEighthIsFree) {
    LocalCredit credit(1024);
    ASSERT_TRUE(credit.receive(1024));   // the guest has no credit left
    EXPECT_EQ(credit.peer_view_free(), 0u);
    credit.forwarded(127);
    EXPECT_FALSE(credit.update_due());
    credit.forwarded(1);
    EXPECT_TRUE(credit.update_due());
    credit.reported();
    EXPECT_EQ(credit.peer_view_free(), 128u);
    EXPECT_FALSE(credit.update_due());
}

TEST(LocalCredit, DecidesOnTheSmallerOfBothBuffers) {
    // We allow 1 MiB, but the guest keeps at most its own 256 KiB in flight:
    // it must hear about freed space before it has sent half a megabyte.
    LocalCredit credit(1 << 20);
    credit.set_peer_buf_alloc(256 * 1024);
    EXPECT_EQ(credit.window(), 256u * 1024);
    ASSERT_TRUE(credit.receive(256 * 1024));
    credit.forwarded(256 * 1024);
    EXPECT_TRUE(credit.update_due());
    credit.reported();
    EXPECT_EQ(credit.peer_view_free(), 256u * 1024);

    // A guest with the larger buffer gets our whole buffer as the window.
    LocalCredit roomy(64 * 1024);
    roomy.set_peer_buf_alloc(1 << 20);
    EXPECT_EQ(roomy.window(), 64u * 1024);
    LocalCredit unknown(64 * 1024);
    EXPECT_EQ(unknown.window(), 64u * 1024);
}
