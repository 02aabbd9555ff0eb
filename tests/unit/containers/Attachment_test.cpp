#include "containers/Attachment.h"

#include "../http/HttpTestPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace Torka::Containers;

TEST(Attachment, FramesCarryTheStreamAndTheBigEndianLength) {
    std::string frame = Attachment::frame("hello", 2);
    EXPECT_EQ(frame, std::string("\x02\0\0\0\0\0\0\x05hello", 13));
    EXPECT_EQ(Attachment::frame(std::string(300, 'x'), 1).substr(0, 8), std::string("\x01\0\0\0\0\0\x01\x2c", 8));
}

namespace {

using Torka::Containers::Testing::HttpTestPeer;
using namespace std::chrono_literals;

std::string frames_for(const std::vector<std::string>& pieces, uint8_t stream) {
    std::string all;
    for (auto& piece : pieces) all += Attachment::frame(piece, stream);
    return all;
}

}  // namespace

TEST(Attachment, PiecesGoOutInOrderAndTheStreamEndsAfterThem) {
    HttpTestPeer peer;
    std::vector<std::string> pieces;
    {
        Attachment attachment(peer.connection, true, false);
        for (int i = 0; i < 200; i++) {
            pieces.push_back("line " + std::to_string(i) + "\n");
            EXPECT_TRUE(attachment.send(pieces.back(), 1, false));
            EXPECT_TRUE(attachment.send("unwanted", 2, false));  // standard error isn't wanted
        }
        attachment.end();
        EXPECT_FALSE(attachment.send("late", 1, false));
    }
    EXPECT_EQ(peer.received_all(), frames_for(pieces, 1));
}

// The fan-out must never wait for a client: one that stopped reading (Ctrl-Z on docker
// attach) fills its queue and is dropped, and every send returns at once meanwhile.
TEST(Attachment, AClientThatStopsReadingIsDroppedNotWaitedFor) {
    HttpTestPeer peer;  // never reads
    auto attachment = std::make_shared<Attachment>(peer.connection, true, true, 256 * 1024);
    std::string piece(16 * 1024, 'x');
    auto sending = std::async(std::launch::async, [&] {
        int sent = 0;
        while (sent < 100000 && attachment->send(piece, 1, false)) sent++;
        return sent;
    });
    if (sending.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "a send waited for the client";
        ::shutdown(peer.client, SHUT_RDWR);  // lets the blocked send go, so the test ends
    }
    int sent = sending.get();
    // What fits the socket's buffers and the queue went in; then the client was dropped.
    EXPECT_LT(sent, 100000);
    EXPECT_TRUE(attachment->is_client_gone());
    EXPECT_TRUE(peer.connection->is_closed());
    EXPECT_FALSE(attachment->send("more", 1, false));
    // The queue was let go; the writer, woken by the close, lets go of its piece too.
    for (int waits = 0; waits < 10000 && attachment->queued() > 0; waits++) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(attachment->queued(), 0u);
}

// A replay on the client's own thread waits for room instead: a slow reader gets it all.
TEST(Attachment, WaitingSendsGiveASlowReaderEverything) {
    HttpTestPeer peer;
    auto attachment = std::make_shared<Attachment>(peer.connection, true, true, 64 * 1024);
    std::vector<std::string> pieces;
    for (int i = 0; i < 64; i++) pieces.push_back(std::string(16 * 1024, static_cast<char>('a' + i % 26)));
    auto reading = std::async(std::launch::async, [&] {
        std::string all;
        char buffer[4096];
        while (true) {
            std::this_thread::sleep_for(100us);
            ssize_t got = ::recv(peer.client, buffer, sizeof buffer, 0);
            if (got <= 0) return all;
            all.append(buffer, static_cast<size_t>(got));
        }
    });
    for (auto& piece : pieces) ASSERT_TRUE(attachment->send_waiting(piece, 2, false));
    EXPECT_LE(attachment->queued(), 64u * 1024 + 16 * 1024);
    attachment->end();
    EXPECT_EQ(reading.get(), frames_for(pieces, 2));
}

TEST(Attachment, AClientThatHungUpIsGoneAtOnce) {
    HttpTestPeer peer;
    Attachment attachment(peer.connection, true, true);
    EXPECT_TRUE(attachment.send("one", 1, true));
    ::close(peer.client);
    peer.client = -1;
    EXPECT_TRUE(attachment.is_client_gone());
    EXPECT_FALSE(attachment.send("two", 1, true));
}
