/*
 * Tests for Deadline, which runs its callback once after the given number of milliseconds unless
 * it is destroyed first. A callback that closes a socket ends a read blocked on it.
 */
#include "vm/Deadline.h"

#include "vm_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Torka::Containers {
namespace {

TEST(DeadlineTest, ExpiresOnceOrNotAtAll) {
    std::atomic<int> fired{0};
    {
        Deadline deadline(20, [&] { fired++; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // expired() reports whether the callback has run.
        EXPECT_TRUE(deadline.expired());
    }
    EXPECT_EQ(fired.load(), 1);
    {
        Deadline deadline(10000, [&] { fired++; });
        // Destruction before the 10 s delay cancels the callback; the sleep afterwards shows it
        // never fires late.
        EXPECT_FALSE(deadline.expired());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fired.load(), 1);
}

TEST(DeadlineTest, ClosingEndsABlockedRead) {
    SocketPair pair;
    auto socket = pair.engine_socket();
    Deadline deadline(50, [socket] { socket->close(); });
    char buffer[8];
    // The callback closes the socket, which ends the blocked read with 0 bytes.
    EXPECT_EQ(socket->read_into(buffer), 0u);
    EXPECT_TRUE(deadline.expired());
}

}  // namespace
}  // namespace Torka::Containers
