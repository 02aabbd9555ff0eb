// The output path of a container: frames to the log and to attached clients, and
// attaching with a replay of the log. The containers come from records (no VM); the
// clients are socket pairs.
#include "../http/HttpTestPeer.h"
#include "RecordTestEngine.h"

#include "containers/Attachment.h"
#include "containers/ContainerLog.h"
#include "vm/ContainerAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace Torka::Containers;
using Torka::Containers::Testing::HttpTestPeer;
using Torka::Containers::Testing::RecordTestEngine;

namespace {

struct Frame {
    uint8_t stream;
    std::string data;
};

// Splits a multiplexed stream into its frames; a cut-off frame at the end fails the test.
std::vector<Frame> frames_of(std::string_view bytes) {
    std::vector<Frame> frames;
    while (!bytes.empty()) {
        EXPECT_GE(bytes.size(), 8u) << "a frame header was cut";
        if (bytes.size() < 8) break;
        uint32_t length = 0;
        for (int i = 4; i < 8; i++) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
        EXPECT_EQ(bytes.substr(1, 3), std::string_view("\0\0\0", 3));
        EXPECT_GE(bytes.size() - 8, length) << "a frame was cut";
        if (bytes.size() - 8 < length) break;
        frames.push_back({static_cast<uint8_t>(bytes[0]), std::string(bytes.substr(8, length))});
        bytes.remove_prefix(8 + length);
    }
    return frames;
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<RecordTestEngine>();
        image_id = engine->add_image("busybox:latest", Json::object());
    }
    // A container as a record brings it back: exited, with `exits` 0.
    std::shared_ptr<DockerContainer> container(bool tty = false, const std::string& id = std::string(64, 'a')) {
        Json record = {{"Id", id},           {"Name", "n" + id.substr(0, 4)}, {"Image", "busybox"},
                       {"ImageID", image_id}, {"State", "exited"},            {"Config", {{"Tty", tty}}}};
        auto made = DockerContainer::from_record(record, *engine->containers);
        EXPECT_TRUE(made);
        return made;
    }
    // Takes and ends every attachment, as the end of a run does; how many there were.
    static size_t end_run(DockerContainer& c) {
        std::vector<std::shared_ptr<Attachment>> taken;
        {
            std::lock_guard held(c.condition);
            taken = c.take_attachments();
        }
        for (auto& attachment : taken) attachment->end();
        return taken.size();
    }
    std::unique_ptr<RecordTestEngine> engine;
    std::string image_id;
};

TEST_F(OutputTest, FramesGoToTheLogAndTheClient) {
    auto c = container();
    HttpTestPeer peer;
    auto attachment = std::make_shared<Attachment>(peer.connection, true, true);
    ASSERT_TRUE(c->attach(attachment, false, c->exit_count()));

    int32_t status = 0;
    bool has_status = false;
    c->handle_frame({AgentFrameKind::STARTED, "", 42}, status, has_status);
    c->handle_frame({AgentFrameKind::STDOUT, "a\nb\nc", 0}, status, has_status);
    c->handle_frame({AgentFrameKind::STDERR, "oops!", 0}, status, has_status);
    EXPECT_FALSE(has_status);
    c->handle_frame({AgentFrameKind::EXITED, "", 3}, status, has_status);
    EXPECT_TRUE(has_status);
    EXPECT_EQ(status, 3);
    end_run(*c);

    std::string wire = peer.received_all();
    // Five bytes on standard error go out behind the header 02 00 00 00 00 00 00 05.
    EXPECT_NE(wire.find(std::string("\x02\0\0\0\0\0\0\x05oops!", 13)), std::string::npos);
    auto frames = frames_of(wire);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].stream, 1);
    EXPECT_EQ(frames[0].data, "a\nb\nc");
    EXPECT_EQ(frames[1].stream, 2);

    auto [records, end] = c->log().tail(10);
    ASSERT_EQ(records.size(), 4u);  // a, b, c and oops!, the first three with one time
    EXPECT_EQ(records[0].data, "a\n");
    EXPECT_EQ(records[2].data, "c");
    EXPECT_EQ(records[0].time, records[2].time);
    EXPECT_EQ(records[3].stream, 2);
}

TEST_F(OutputTest, TerminalOutputIsRawAndUnwantedStreamsAreLeftOut) {
    auto c = container(true);
    HttpTestPeer peer;
    ASSERT_TRUE(c->attach(std::make_shared<Attachment>(peer.connection, true, false), false, c->exit_count()));
    c->output("hello\r\n", 1);
    c->output("not wanted", 2);
    c->output("bye", 1);
    end_run(*c);
    EXPECT_EQ(peer.received_all(), "hello\r\nbye");
}

TEST_F(OutputTest, ReplayThenLiveWithoutRepeats) {
    auto c = container();
    c->output("one\ntwo\n", 1);
    c->output("three\n", 2);
    HttpTestPeer with_logs, without_logs;
    ASSERT_TRUE(c->attach(std::make_shared<Attachment>(with_logs.connection, true, true), true, c->exit_count()));
    ASSERT_TRUE(c->attach(std::make_shared<Attachment>(without_logs.connection, true, true), false, c->exit_count()));
    c->output("four\n", 1);
    end_run(*c);

    std::vector<std::string> seen;
    for (auto& frame : frames_of(with_logs.received_all())) seen.push_back(frame.data);
    EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\n", "three\n", "four\n"}));
    auto live = frames_of(without_logs.received_all());
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].data, "four\n");
}

// A client that attached to a run that has ended since (its exit count is stale) is
// ended at once and never added.
TEST_F(OutputTest, StaleAttachIsEnded) {
    auto c = container();
    c->output("old\n", 1);
    HttpTestPeer peer;
    EXPECT_FALSE(c->attach(std::make_shared<Attachment>(peer.connection, true, true), true, c->exit_count() - 1));
    // The replay still went out; then the stream ended without waiting for the run.
    auto frames = frames_of(peer.received_all());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "old\n");
    EXPECT_EQ(end_run(*c), 0u);
}

// Output to a client that went away drops it from the list and ends its stream; the
// other clients keep getting output.
TEST_F(OutputTest, GoneClientIsDropped) {
    auto c = container();
    HttpTestPeer staying, leaving;
    ASSERT_TRUE(c->attach(std::make_shared<Attachment>(staying.connection, true, true), false, c->exit_count()));
    ASSERT_TRUE(c->attach(std::make_shared<Attachment>(leaving.connection, true, true), false, c->exit_count()));
    ::close(leaving.client);
    leaving.client = -1;
    c->output("x\n", 1);
    EXPECT_TRUE(leaving.connection->is_peer_gone());
    c->output("y\n", 1);
    EXPECT_EQ(end_run(*c), 1u);
    EXPECT_EQ(frames_of(staying.received_all()).size(), 2u);
}

// The log replay and the registration happen under the gate that output takes: a
// client attaching with logs while the watcher writes sees every line exactly once, in
// order, however the two threads interleave.
TEST_F(OutputTest, AttachRacingOutputLosesAndRepeatsNothing) {
    constexpr int LINES = 4000;
    constexpr int CLIENTS = 8;
    for (int round = 0; round < 6; round++) {
        std::string id(64, 'a');
        id[0] = "0123456789ab"[round];
        auto c = container(false, id);
        std::vector<std::unique_ptr<HttpTestPeer>> peers;
        std::vector<std::future<std::string>> received;
        for (int k = 0; k < CLIENTS; k++) {
            peers.push_back(std::make_unique<HttpTestPeer>());
            received.push_back(std::async(std::launch::async, [peer = peers.back().get()] { return peer->received_all(); }));
        }

        std::atomic<int> written{0};
        std::thread writer([&] {
            for (int i = 0; i < LINES; i++) {
                c->output(std::to_string(i) + "\n", static_cast<uint8_t>(1 + i % 2));
                written.store(i + 1);
            }
        });
        // The clients attach one after the other at points spread over the output, each
        // round shifted a little.
        std::vector<bool> live;
        for (int k = 0; k < CLIENTS; k++) {
            int start_after = k * (LINES / CLIENTS) + round * 37;
            while (written.load() < start_after) std::this_thread::yield();
            live.push_back(c->attach(std::make_shared<Attachment>(peers[k]->connection, true, true), true,
                                     c->exit_count()));
        }
        writer.join();
        end_run(*c);

        for (int k = 0; k < CLIENTS; k++) {
            ASSERT_TRUE(live[k]);
            auto frames = frames_of(received[k].get());
            std::vector<int> numbers;
            for (auto& frame : frames) {
                // A live piece is one line, and so is a replayed record.
                ASSERT_FALSE(frame.data.empty());
                ASSERT_EQ(frame.data.back(), '\n');
                numbers.push_back(std::stoi(frame.data));
            }
            ASSERT_EQ(numbers.size(), static_cast<size_t>(LINES)) << "round " << round << " client " << k;
            for (int i = 0; i < LINES; i++) {
                ASSERT_EQ(numbers[i], i) << "round " << round << " client " << k;
                ASSERT_EQ(frames[i].stream, 1 + i % 2);
            }
        }
    }
}


// A client that stops reading (Ctrl-Z on docker attach) holds up neither the log nor the
// watcher, which reads the container's exit on the same thread: the output goes on, the
// client is dropped once it fell a queue behind, and the exit is taken at once.
TEST_F(OutputTest, AClientThatStopsReadingHoldsUpNeitherTheLogNorTheExit) {
    auto c = container();
    HttpTestPeer stopped;  // never reads
    ASSERT_TRUE(c->attach(std::make_shared<Attachment>(stopped.connection, true, true), false, c->exit_count()));
    constexpr int PIECES = 256;
    std::string piece(65535, 'o');
    piece.back() = '\n';
    auto watcher = std::async(std::launch::async, [&] {
        int32_t status = 0;
        bool has_status = false;
        for (int i = 0; i < PIECES; i++) c->handle_frame({AgentFrameKind::STDOUT, piece, 0}, status, has_status);
        c->handle_frame({AgentFrameKind::EXITED, "", 0}, status, has_status);
        return has_status;
    });
    if (watcher.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the output waited for a client that doesn't read";
        ::shutdown(stopped.client, SHUT_RDWR);  // lets it go, so the test ends
    }
    EXPECT_TRUE(watcher.get());
    EXPECT_EQ(end_run(*c), 0u);  // dropped on the way
    EXPECT_TRUE(stopped.connection->is_closed());
    // The log has every piece.
    EXPECT_EQ(c->log().end(), static_cast<int64_t>(PIECES * (ContainerLog::HEADER + piece.size())));
    EXPECT_EQ(c->log().tail(PIECES + 1).first.size(), static_cast<size_t>(PIECES));
}

}  // namespace
