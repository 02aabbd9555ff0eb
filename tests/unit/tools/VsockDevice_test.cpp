// VsockDevice_test.cpp: the device between a fake guest driver and real Unix
// sockets, all on the test's thread.
#include "VsockDevice.h"

#include "FakeGuest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

using namespace Torka::Containers;
using namespace Torka::Containers::Testing;
using Packet = FakeGuest::Packet;

// parse_connect_line yields a port only for uppercase "CONNECT", one space and decimal digits,
// with at most one trailing CR. Empty, lowercase, doubled or trailing spaces, signs, stray
// characters and values of 4294967295 or more all give nullopt.
TEST(ConnectLine, AcceptsOnlyTheExactForm) {
    struct Case {
        const char* line;
        std::optional<uint32_t> port;
    };
    const Case cases[] = {
        {"CONNECT 1024", 1024u},
        {"CONNECT 0", 0u},
        {"CONNECT 4294967294", 4294967294u},
        {"CONNECT 2376\r", 2376u},
        {"CONNECT 4294967295", std::nullopt},   // the "any" port
        {"CONNECT 99999999999", std::nullopt},
        {"CONNECT ", std::nullopt},
        {"CONNECT", std::nullopt},
        {"connect 1024", std::nullopt},
        {"CONNECT  1024", std::nullopt},
        {"CONNECT 1024 ", std::nullopt},
        {"CONNECT -1", std::nullopt},
        {"CONNECT 10x", std::nullopt},
        {"", std::nullopt},
    };
    // The quoted line is streamed into the failure message so a failing row can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(parse_connect_line(c.line), c.port) << '"' << c.line << '"';
}

namespace {

// The guest CID is shared by the device options and the FakeGuest, so guest headers and device
// replies agree on it unless a case changes it on purpose.
constexpr uint64_t kCid = 7;
// The buffer the device advertises as buf_alloc. Tests check it in requests and credit updates,
// and guest-side credit is computed from it.
constexpr uint32_t kDeviceBuffer = 64 * 1024;

// One VsockDevice sits between a FakeGuest's rx/tx queues and Unix sockets in a fresh temporary
// directory, all driven by one EventLoop on the test thread. The helpers step the loop until idle,
// so each assertion sees a settled state.
class VsockDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/torka-vsock-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Host clients connect to base_. A guest connection to port N is placed on base_ + "_N",
        // as GuestConnectionsReachTheHostPortSocket shows.
        base_ = dir_ + "/v.sock";
        VsockDevice::Options options;
        options.guest_cid = kCid;
        options.uds_path = base_;
        options.buf_alloc = kDeviceBuffer;
        // The 300 ms timeouts stay well inside read_host's one-second deadline, so the timeout
        // tests see the close before read_host gives up.
        options.connect_timeout_ms = 300;
        options.handshake_timeout_ms = 300;
        device_ = std::make_unique<VsockDevice>(loop_, options);
        device_->listen_host();
        // After every loop batch the device also runs its deferred work, so socket events reach
        // the queues without extra calls from the test.
        loop_.set_after_batch([this] { device_->run_pending(); });
        // 64 receive buffers are posted before the queues are attached. take() re-posts one for
        // each packet it consumes.
        guest_.post_rx(64);
        device_->set_queues(&guest_.rx, &guest_.tx);
    }

    void TearDown() override {
        for (int fd : fds_)
            close(fd);
        device_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Runs the device until it has been idle for `idle_ms`.
    void settle(int idle_ms = 10) {
        // run_pending comes first, so work queued outside the loop (a kick, a queue change) is
        // handled even if no fd fires. The loop then continues while run_once reports activity
        // within idle_ms.
        device_->run_pending();
        while (loop_.run_once(idle_ms)) {
        }
    }

    // The guest queued packets and kicks.
    void kick() {
        device_->tx_kicked();
        settle();
    }

    // What the guest received; its buffers are given back to the device.
    std::vector<Packet> take(int idle_ms = 10) {
        // The first settle lets the device fill rx. Re-posting buffers and calling rx_kicked lets
        // it send what it held back for lack of buffers. Packets sent during the second settle are
        // returned by the next take(), which is why tests call take() again to prove that nothing
        // more came.
        settle(idle_ms);
        std::vector<Packet> packets = guest_.receive();
        guest_.post_rx(static_cast<int>(packets.size()));
        device_->rx_kicked();
        settle(idle_ms);
        return packets;
    }

    int track(int fd) {
        fds_.push_back(fd);
        return fd;
    }

    int connect_unix(const std::string& path) {
        // The socket connects while still blocking, so the EXPECT sees the final result. Only
        // afterwards is it switched to nonblocking for the send/recv loops.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // strncpy copies at most size - 1 bytes, and the zeroed address keeps the last byte, so
        // sun_path stays NUL-terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return track(fd);
    }

    int listen_unix_at(const std::string& path) {
        // The listener is nonblocking so accept4 in a test returns at once instead of hanging when
        // no connection came.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 16), 0);
        return track(fd);
    }

    void write_host(int fd, std::string_view data) {
        // MSG_NOSIGNAL turns a write to a socket the device closed into an error instead of
        // SIGPIPE ending the test. A short send fails the assertion.
        ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }

    // Reads what the host socket has, letting the device run, until `want`
    // bytes are in, the stream ends, or a second passed. `eof` tells which.
    std::string read_host(int fd, size_t want, bool* eof = nullptr) {
        std::string out;
        bool ended = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // Each pass gives the device 2 ms to run and then drains what is queued. A zero read or
        // any error but EAGAIN counts as the end, while EAGAIN just loops until the deadline.
        while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
            settle(2);
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                out.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                ended = true;
                break;
            }
        }
        if (eof)
            *eof = ended;
        return out;
    }

    bool host_closed(int fd) {
        bool eof = false;
        // Asking for SIZE_MAX bytes means only the end of the stream or the one-second deadline
        // stops the read. A socket that stays open yields false after about a second.
        read_host(fd, ~size_t(0), &eof);
        return eof;
    }

    // A host client connected to guest port `port`, accepted by the guest
    // with a buffer of `guest_buffer`; returns the socket and the host port.
    std::pair<int, uint32_t> open_from_host(uint32_t port, uint32_t guest_buffer = 256 * 1024) {
        // Runs the whole handshake: the CONNECT line, exactly one REQUEST to the guest, the
        // guest's RESPONSE, then the host reads "OK <port>". The port is the source port the
        // device chose for the request.
        int fd = connect_unix(base_);
        write_host(fd, "CONNECT " + std::to_string(port) + "\n");
        std::vector<Packet> packets = take();
        EXPECT_EQ(packets.size(), 1u);
        if (packets.empty())
            return {fd, 0};
        const VsockHeader request = packets[0].header;
        EXPECT_EQ(request.op, Vsock::kOpRequest);
        // guest_buffer goes out as the guest's buf_alloc, which caps how much the device may send
        // toward the guest, for example 1000 bytes in NeverSendsTheGuestMoreThanItsCredit.
        guest_.send(guest_.header(Vsock::kOpResponse, port, request.src_port, guest_buffer));
        kick();
        std::string line = "OK " + std::to_string(request.src_port) + "\n";
        EXPECT_EQ(read_host(fd, line.size()), line);
        return {fd, request.src_port};
    }

    // Joins the payloads of one op (data by default) in arrival order and skips credit updates or
    // shutdowns mixed in with them.
    static std::string payload_of(const std::vector<Packet>& packets, uint16_t op = Vsock::kOpRw) {
        std::string all;
        for (const Packet& p : packets)
            if (p.header.op == op)
                all += p.payload;
        return all;
    }

    static int count_op(const std::vector<Packet>& packets, uint16_t op) {
        int n = 0;
        for (const Packet& p : packets)
            n += p.header.op == op;
        return n;
    }

    EventLoop loop_;
    FakeGuest guest_{kCid};
    std::unique_ptr<VsockDevice> device_;
    std::string dir_;
    std::string base_;
    std::vector<int> fds_;
};

}  // namespace

TEST_F(VsockDeviceTest, HostConnectsToAGuestPortAndTalks) {
    int fd = connect_unix(base_);
    write_host(fd, "CONNECT 1024\n");
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    const VsockHeader request = packets[0].header;
    EXPECT_EQ(request.op, Vsock::kOpRequest);
    EXPECT_EQ(request.src_cid, Vsock::kHostCid);
    EXPECT_EQ(request.dst_cid, kCid);
    EXPECT_EQ(request.dst_port, 1024u);
    EXPECT_GE(request.src_port, 1024u);
    EXPECT_EQ(request.type, Vsock::kTypeStream);
    EXPECT_EQ(request.buf_alloc, kDeviceBuffer);

    settle();
    char byte;
    // No "OK" may come before the guest answers: recv must fail with EAGAIN because nothing is
    // queued on the socket yet.
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);   // no OK before the guest answered
    EXPECT_EQ(errno, EAGAIN);
    guest_.send(guest_.header(Vsock::kOpResponse, 1024, request.src_port));
    kick();
    EXPECT_EQ(read_host(fd, 32), "OK " + std::to_string(request.src_port) + "\n");

    write_host(fd, "ping");
    packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpRw);
    EXPECT_EQ(packets[0].header.len, 4u);
    EXPECT_EQ(packets[0].payload, "ping");

    guest_.send(guest_.header(Vsock::kOpRw, 1024, request.src_port), "pong");
    kick();
    EXPECT_EQ(read_host(fd, 4), "pong");
}

TEST_F(VsockDeviceTest, KeepsBytesSentRightBehindTheConnectLine) {
    int fd = connect_unix(base_);
    // The bytes after the newline arrive in the same write as the line. The device must hold them
    // through the handshake and forward them once the guest has answered.
    write_host(fd, "CONNECT 1024\nearly bytes");
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    guest_.send(guest_.header(Vsock::kOpResponse, 1024, packets[0].header.src_port));
    kick();
    EXPECT_EQ(payload_of(take()), "early bytes");
}

TEST_F(VsockDeviceTest, AGuestRefusalClosesTheClientWithoutOk) {
    int fd = connect_unix(base_);
    write_host(fd, "CONNECT 4000\n");
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    // A guest RST answering the request ends the handshake. The client is closed without "OK", the
    // connection is dropped, and no packet goes back to the guest.
    guest_.send(guest_.header(Vsock::kOpRst, 4000, packets[0].header.src_port));
    kick();
    bool eof = false;
    EXPECT_EQ(read_host(fd, 100, &eof), "");
    EXPECT_TRUE(eof);
    EXPECT_EQ(device_->connection_count(), 0u);
    EXPECT_TRUE(take().empty());   // a reset is not answered
}

TEST_F(VsockDeviceTest, ClosesClientsThatSendNoValidLine) {
    const std::string lines[] = {
        "CONNECT\n",
        "CONNECT x\n",
        "HELLO 1024\n",
        "CONNECT 4294967295\n",
        std::string(64, 'C'),   // no line end within the limit
    };
    for (const std::string& line : lines) {
        int fd = connect_unix(base_);
        write_host(fd, line);
        EXPECT_TRUE(host_closed(fd)) << line;
        // No invalid line may lead to a REQUEST toward the guest.
        EXPECT_TRUE(take().empty()) << line;
    }
    int silent = connect_unix(base_);
    // A client that sends nothing is closed once handshake_timeout_ms (300) passes, within
    // host_closed's one-second wait.
    EXPECT_TRUE(host_closed(silent));   // the handshake times out
    EXPECT_EQ(device_->connection_count(), 0u);
}

TEST_F(VsockDeviceTest, AClientGivingUpResetsTheGuestSide) {
    int fd = connect_unix(base_);
    write_host(fd, "CONNECT 1024\n");
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    close(fd);
    // The list is cleared so TearDown does not close the same number again after it may have been
    // reused. Only this one fd was tracked.
    fds_.clear();
    // A client that leaves while its request is pending makes the device cancel the request with a
    // RST to the guest.
    packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpRst);
    EXPECT_EQ(device_->connection_count(), 0u);
}

TEST_F(VsockDeviceTest, AGuestThatNeverAnswersTimesOut) {
    int fd = connect_unix(base_);
    write_host(fd, "CONNECT 1024\n");
    ASSERT_EQ(take().size(), 1u);
    // With no RESPONSE within connect_timeout_ms (300), the host socket closes and the guest gets
    // a RST, which the following take() collects.
    EXPECT_TRUE(host_closed(fd));
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpRst);
}

TEST_F(VsockDeviceTest, GuestConnectionsReachTheHostPortSocket) {
    // A guest request to host port 2376 is placed on the socket at base_ + "_2376".
    int listener = listen_unix_at(base_ + "_2376");
    guest_.send(guest_.header(Vsock::kOpRequest, 5000, 2376));
    kick();
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpResponse);
    EXPECT_EQ(packets[0].header.src_port, 2376u);
    EXPECT_EQ(packets[0].header.dst_port, 5000u);
    // The device has already connected to the listener before it answered RESPONSE, so the
    // connection is waiting in the backlog.
    int fd = track(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK));
    ASSERT_GE(fd, 0);

    guest_.send(guest_.header(Vsock::kOpRw, 5000, 2376), "GET /_ping");
    kick();
    EXPECT_EQ(read_host(fd, 10), "GET /_ping");
    write_host(fd, "OK");
    EXPECT_EQ(payload_of(take()), "OK");
}

TEST_F(VsockDeviceTest, RefusesGuestConnectionsNobodyListensFor) {
    // Nothing listens at base_ + "_7777", so the guest gets a RST to its source port 5001 and no
    // connection is kept.
    guest_.send(guest_.header(Vsock::kOpRequest, 5001, 7777));
    kick();
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpRst);
    EXPECT_EQ(packets[0].header.dst_port, 5001u);
    EXPECT_EQ(device_->connection_count(), 0u);
}

TEST_F(VsockDeviceTest, ResetsPacketsItCannotPlace) {
    struct Case {
        const char* what;
        VsockHeader header;
        bool answered;
    };
    // Each header is aimed from guest port 6000 to 6001. An answered case must get a RST with the
    // ports swapped. A packet claiming a foreign source CID, or a RST, gets no reply at all.
    VsockHeader unknown = guest_.header(Vsock::kOpRw, 6000, 6001);
    VsockHeader seqpacket = guest_.header(Vsock::kOpRequest, 6000, 6001);
    seqpacket.type = 2;
    VsockHeader elsewhere = guest_.header(Vsock::kOpRequest, 6000, 6001);
    elsewhere.dst_cid = 9;
    VsockHeader spoofed = guest_.header(Vsock::kOpRequest, 6000, 6001);
    spoofed.src_cid = 9;
    VsockHeader stray_reset = guest_.header(Vsock::kOpRst, 6000, 6001);
    const Case cases[] = {
        {"data for no connection", unknown, true},
        {"a seqpacket request", seqpacket, true},
        {"a request for another CID", elsewhere, true},
        {"a packet claiming another source CID", spoofed, false},
        {"a reset for no connection", stray_reset, false},
    };
    for (const Case& c : cases) {
        // Only the data packet carries a payload, one byte.
        guest_.send(c.header, c.header.op == Vsock::kOpRw ? "x" : "");
        kick();
        std::vector<Packet> packets = take();
        if (c.answered) {
            ASSERT_EQ(packets.size(), 1u) << c.what;
            EXPECT_EQ(packets[0].header.op, Vsock::kOpRst) << c.what;
            EXPECT_EQ(packets[0].header.dst_port, 6000u) << c.what;
            EXPECT_EQ(packets[0].header.src_port, 6001u) << c.what;
        } else {
            EXPECT_TRUE(packets.empty()) << c.what;
        }
    }
}

TEST_F(VsockDeviceTest, NeverSendsTheGuestMoreThanItsCredit) {
    // The guest advertises 1000 bytes. Credit = buf_alloc - (sent - fwd_cnt) = 1000 - (0 - 0) =
    // 1000, so only 1000 of the 5000 bytes may go out.
    auto [fd, host_port] = open_from_host(1024, 1000);
    write_host(fd, std::string(5000, 'z'));
    std::string got = payload_of(take());
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_TRUE(take().empty());   // stays within the credit however long we wait

    // The guest passed 600 bytes on to its reader.
    guest_.send(guest_.header(Vsock::kOpCreditUpdate, 1024, host_port, 1000, 600));
    // With buf_alloc 1000 and fwd_cnt 600, the credit is 1000 - (1000 - 600) = 600 more bytes.
    kick();
    EXPECT_EQ(payload_of(take()).size(), 600u);
    // A bigger buffer opens more room.
    guest_.send(guest_.header(Vsock::kOpCreditUpdate, 1024, host_port, 10000, 1600));
    // With buf_alloc 10000 and fwd_cnt 1600, the credit is 10000 - (1600 - 1600) = 10000. Only
    // 5000 - 1600 = 3400 bytes remain, so all of them come.
    kick();
    EXPECT_EQ(payload_of(take()).size(), 3400u);
}

TEST_F(VsockDeviceTest, TellsTheGuestAboutFreedBuffer) {
    auto [fd, host_port] = open_from_host(1024);
    std::string chunk(16 * 1024, 'q');
    uint32_t sent = 0;
    // Four 16 KiB chunks are 64 KiB, the whole buffer the device advertised.
    for (int i = 0; i < 4; ++i) {
        guest_.send(guest_.header(Vsock::kOpRw, 1024, host_port), chunk);
        sent += static_cast<uint32_t>(chunk.size());
    }
    kick();
    EXPECT_EQ(read_host(fd, sent).size(), sent);
    std::vector<Packet> packets = take();
    // One update comes, not one per packet, and its fwd_cnt covers at least half of the 64 KiB.
    ASSERT_EQ(count_op(packets, Vsock::kOpCreditUpdate), 1);
    EXPECT_GE(packets.back().header.fwd_cnt, kDeviceBuffer / 2);
    EXPECT_EQ(packets.back().header.buf_alloc, kDeviceBuffer);

    // A guest with a smaller buffer than ours hears sooner: it never has
    // more than its own buffer in flight.
    uint32_t forwarded_before = packets.back().header.fwd_cnt;
    std::string small(6 * 1024, 's');
    for (int i = 0; i < 2; ++i)
        guest_.send(guest_.header(Vsock::kOpRw, 1024, host_port, 16 * 1024), small);
    kick();
    EXPECT_EQ(read_host(fd, 2 * small.size()).size(), 2 * small.size());
    packets = take();
    ASSERT_EQ(count_op(packets, Vsock::kOpCreditUpdate), 1);
    EXPECT_GE(packets.back().header.fwd_cnt, forwarded_before + 12 * 1024);

    // An explicit request is answered whatever the state.
    guest_.send(guest_.header(Vsock::kOpCreditRequest, 1024, host_port));
    kick();
    packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpCreditUpdate);
    // fwd_cnt counts every byte passed to the host: 65536 + 12288 = 77824.
    EXPECT_EQ(packets[0].header.fwd_cnt, sent + 12 * 1024);
}

TEST_F(VsockDeviceTest, ResetsAGuestThatOverrunsItsCredit) {
    auto [fd, host_port] = open_from_host(1024);
    // The host reads nothing: once its socket is full, guest data piles up in
    // the device, which must not take more than it advertised.
    std::string chunk(60 * 1024, 'o');
    bool reset = false;
    // The guest ignores its credit here. Up to 200 chunks of 60 KiB far exceed the host socket
    // plus 64 KiB, and the loop stops at the first RST.
    for (int i = 0; i < 200 && !reset; ++i) {
        guest_.send(guest_.header(Vsock::kOpRw, 1024, host_port), chunk);
        kick();
        for (const Packet& p : take())
            reset = reset || p.header.op == Vsock::kOpRst;
    }
    EXPECT_TRUE(reset);
    EXPECT_EQ(device_->connection_count(), 0u);
}

TEST_F(VsockDeviceTest, HalfClosesCarryOverBothWays) {
    auto [fd, host_port] = open_from_host(1024);
    // The guest stops sending: the host reads the end, and can still write.
    guest_.send(guest_.header(Vsock::kOpRw, 1024, host_port), "last words");
    VsockHeader shutdown_send = guest_.header(Vsock::kOpShutdown, 1024, host_port);
    shutdown_send.flags = Vsock::kShutdownSend;
    guest_.send(shutdown_send);
    kick();
    bool eof = false;
    EXPECT_EQ(read_host(fd, 100, &eof), "last words");
    EXPECT_TRUE(eof);
    write_host(fd, "reply");
    EXPECT_EQ(payload_of(take()), "reply");

    // The host stops sending: the guest gets SHUTDOWN with the SEND flag.
    shutdown(fd, SHUT_WR);
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpShutdown);
    // flags is a bit set, so only the SEND bit is checked.
    EXPECT_TRUE(packets[0].header.flags & Vsock::kShutdownSend);

    // The guest closes: both flags; the device answers with the final reset.
    VsockHeader both = guest_.header(Vsock::kOpShutdown, 1024, host_port);
    both.flags = Vsock::kShutdownBoth;
    guest_.send(both);
    kick();
    packets = take();
    // Other packets may come in the same take, so the RST is counted rather than expected alone.
    ASSERT_EQ(count_op(packets, Vsock::kOpRst), 1);
    EXPECT_EQ(device_->connection_count(), 0u);
}

TEST_F(VsockDeviceTest, AHostThatClosesEndsBothDirections) {
    auto [fd, host_port] = open_from_host(1024);
    write_host(fd, "bye");
    close(fd);
    fds_.clear();
    std::vector<Packet> packets = take();
    EXPECT_EQ(payload_of(packets), "bye");
    ASSERT_EQ(count_op(packets, Vsock::kOpShutdown), 1);
    // The shutdown comes after the "bye" data, as the last packet.
    EXPECT_EQ(packets.back().header.flags, Vsock::kShutdownBoth);
    // The guest acknowledges with a reset and the connection is gone.
    guest_.send(guest_.header(Vsock::kOpRst, 1024, host_port));
    // A guest RST finishes the close and removes the connection. The device sends nothing in
    // reply, as a reset is not answered.
    kick();
    EXPECT_EQ(device_->connection_count(), 0u);
}

TEST_F(VsockDeviceTest, DataSentBeforeAGuestResetStillReachesTheHost) {
    auto [fd, host_port] = open_from_host(1024);
    // The host reads nothing yet: the guest sends as long as its credit
    // lasts, so its socket fills and then the device holds a buffer full.
    std::string chunk(60 * 1024, 'd');
    // sent and device_fwd are the guest's view of its credit with the device.
    uint32_t sent = 0, device_fwd = 0;
    for (int i = 0; i < 100; ++i) {
        // For example, on the first pass: 65536 - (0 - 0) = 65536, so len = min(65536, 61440) =
        // 61440.
        uint32_t credit = kDeviceBuffer - (sent - device_fwd);
        if (credit == 0)
            break;
        uint32_t len = std::min<uint32_t>(credit, static_cast<uint32_t>(chunk.size()));
        guest_.send(guest_.header(Vsock::kOpRw, 1024, host_port), std::string_view(chunk).substr(0, len));
        sent += len;
        kick();
        // Every device packet carries the current fwd_cnt, so the last one seen is the newest.
        for (const Packet& p : take())
            device_fwd = p.header.fwd_cnt;
    }
    // The loop stopped because credit hit zero, not at 100 rounds, so the device now holds exactly
    // a buffer's worth.
    ASSERT_EQ(kDeviceBuffer - (sent - device_fwd), 0u);
    guest_.send(guest_.header(Vsock::kOpRst, 1024, host_port));
    kick();
    bool eof = false;
    std::string got;
    // Each read asks for one byte more than was sent, so the loop stops at the end of the stream.
    // The size check then shows that all buffered bytes were flushed before the close, and no
    // extra bytes came.
    while (!eof && got.size() < sent + 1)
        got += read_host(fd, sent + 1 - got.size(), &eof);
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(eof);
    EXPECT_EQ(device_->connection_count(), 0u);
}

TEST_F(VsockDeviceTest, AResetDeviceDropsGuestConnections) {
    auto [fd, host_port] = open_from_host(1024);
    // A client still in its handshake has no guest side yet.
    int waiting = connect_unix(base_);   // still in its handshake: survives
    // Detaching the queues closes every established connection, so only the waiting client
    // remains.
    device_->set_queues(nullptr, nullptr);
    EXPECT_TRUE(host_closed(fd));
    EXPECT_EQ(device_->connection_count(), 1u);
    write_host(waiting, "CONNECT 1024\n");
    settle();
    // The request waits for the device to run again.
    device_->set_queues(&guest_.rx, &guest_.tx);
    std::vector<Packet> packets = take();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpRequest);
}

TEST_F(VsockDeviceTest, ManyConnectionsStaySeparate) {
    std::vector<std::pair<int, uint32_t>> connections;
    // Each open_from_host yields its own host port, and packets are matched to connections by
    // src_port, since their order in one take is not assumed.
    for (uint32_t i = 0; i < 40; ++i)
        connections.push_back(open_from_host(1024));
    for (size_t i = 0; i < connections.size(); ++i)
        write_host(connections[i].first, "from host " + std::to_string(i));
    std::vector<Packet> packets = take();
    // One packet per connection: each small write becomes a single data packet and nothing else.
    ASSERT_EQ(packets.size(), connections.size());
    for (const Packet& p : packets) {
        size_t i = 0;
        while (i < connections.size() && connections[i].second != p.header.src_port)
            ++i;
        ASSERT_LT(i, connections.size());
        EXPECT_EQ(p.payload, "from host " + std::to_string(i));
        guest_.send(guest_.header(Vsock::kOpRw, 1024, p.header.src_port), "to host " + std::to_string(i));
    }
    kick();
    for (size_t i = 0; i < connections.size(); ++i) {
        std::string want = "to host " + std::to_string(i);
        EXPECT_EQ(read_host(connections[i].first, want.size()), want);
    }
}

// Megabytes both ways at once, with the guest keeping to the credit rules
// and both sides checking every byte.
TEST_F(VsockDeviceTest, MovesBulkDataBothWaysIntact) {
    auto [fd, host_port] = open_from_host(1024, 128 * 1024);
    // The fixed seed makes both data sets and the chunk lengths the same on every run.
    std::mt19937 random(42);
    auto make = [&](size_t n) {
        std::string s(n, '\0');
        for (char& ch : s)
            ch = static_cast<char>(random());
        return s;
    };
    // 3 << 20 is 3145728 bytes in each direction.
    const std::string to_guest = make(3 << 20);
    const std::string to_host = make(3 << 20);
    std::string at_guest, at_host;
    size_t host_sent = 0, guest_sent = 0;
    // device_fwd and device_buf hold the latest values from device packets, starting from no bytes
    // forwarded and a 64 KiB buffer. guest_fwd counts what the guest received, and guest_fwd_told
    // is the last count it reported.
    uint32_t device_fwd = 0, device_buf = kDeviceBuffer;
    uint32_t guest_fwd = 0, guest_fwd_told = 0;

    // The round bound makes a stall fail the test instead of hanging it.
    for (int round = 0; round < 20000; ++round) {
        if (at_guest.size() == to_guest.size() && at_host.size() == to_host.size())
            break;
        if (host_sent < to_guest.size()) {
            // The host writes up to 100000 bytes without blocking, and any partial send is simply
            // continued next round.
            ssize_t n = send(fd, to_guest.data() + host_sent, std::min<size_t>(to_guest.size() - host_sent, 100000),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                host_sent += static_cast<size_t>(n);
        }
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            at_host.append(buffer, static_cast<size_t>(n));

        // The guest sends within the credit the device gave it.
        while (guest_sent < to_host.size() && guest_.tx_in_flight() < 32) {
            // For example, buf 65536, 40000 sent and 20000 forwarded: 65536 - 20000 = 45536 bytes
            // may go.
            uint32_t credit = device_buf - static_cast<uint32_t>(guest_sent - device_fwd);
            // A length from 16384 to 36383, capped by the credit and by what is left.
            size_t len = std::min<size_t>({credit, 16384 + static_cast<size_t>(random() % 20000),
                                           to_host.size() - guest_sent});
            if (len == 0)
                break;
            // Each data header reports the guest's 128 KiB buffer and its current fwd count, so
            // that count is now told.
            guest_.send(guest_.header(Vsock::kOpRw, 1024, host_port, 128 * 1024, guest_fwd),
                        std::string_view(to_host).substr(guest_sent, len));
            guest_fwd_told = guest_fwd;
            guest_sent += len;
        }
        device_->tx_kicked();
        // An idle time of 0 keeps each round short, as the loop itself repeats.
        for (const Packet& p : take(0)) {
            ASSERT_EQ(p.header.dst_port, 1024u);
            device_fwd = p.header.fwd_cnt;
            device_buf = p.header.buf_alloc;
            ASSERT_NE(p.header.op, Vsock::kOpRst);
            if (p.header.op == Vsock::kOpRw) {
                at_guest += p.payload;
                guest_fwd += static_cast<uint32_t>(p.payload.size());
                // The guest can never hold more than the host has sent.
                ASSERT_LE(at_guest.size(), host_sent);
            }
        }
        // Once the guest has no more data to send, nothing carries its fwd count. An explicit
        // update after 32 KiB keeps the device from stalling on exhausted credit.
        if (guest_fwd - guest_fwd_told >= 32 * 1024) {
            guest_.send(guest_.header(Vsock::kOpCreditUpdate, 1024, host_port, 128 * 1024, guest_fwd));
            guest_fwd_told = guest_fwd;
            device_->tx_kicked();
        }
    }
    ASSERT_EQ(at_guest.size(), to_guest.size());
    ASSERT_EQ(at_host.size(), to_host.size());
    // EXPECT_TRUE on == avoids gtest printing 3 MiB strings on failure.
    EXPECT_TRUE(at_guest == to_guest);
    EXPECT_TRUE(at_host == to_host);
}
