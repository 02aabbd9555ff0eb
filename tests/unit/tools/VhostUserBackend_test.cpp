// VhostUserBackend_test.cpp: the back-end driven by a test playing QEMU over
// a socket pair, with guest memory in a memfd.
#include "VhostUserBackend.h"

#include "FakeGuest.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <vector>

using namespace Torka::Containers;
using namespace Torka::Containers::Testing;

namespace {

// The same CID goes to the device, the back-end and the fake guest; the configuration test expects
// its low bytes 0x34, 0x12 at offset 0.
constexpr uint64_t kCid = 0x1234;

// One message read back from the back-end: its request code, its flags and its payload bytes.
struct Reply {
    uint32_t request = 0, flags = 0;
    std::vector<uint8_t> payload;
    // Copies at most the first 8 bytes into a zeroed value, so an empty or short payload yields 0
    // or a partial value instead of reading past the vector. Acknowledgements use this: 0 means
    // success.
    uint64_t u64() const {
        uint64_t v = 0;
        std::memcpy(&v, payload.data(), std::min<size_t>(8, payload.size()));
        return v;
    }
};

class VhostUserBackendTest : public ::testing::Test {
protected:
    // The device listens on a socket in a fresh temporary directory, and the back-end drives that
    // device. One end of a socket pair stays with the test, which plays QEMU through front_; the
    // back-end adopts the other end.
    void SetUp() override {
        char pattern[] = "/tmp/torka-vhost-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        VsockDevice::Options options;
        options.guest_cid = kCid;
        options.uds_path = dir_ + "/v.sock";
        device_ = std::make_unique<VsockDevice>(loop_, options);
        device_->listen_host();
        backend_ = std::make_unique<VhostUserBackend>(loop_, *device_, kCid, false);
        backend_->set_on_disconnect([this] { disconnected_ = true; });
        // The device's pending work runs after each batch of loop events, so settle() also carries
        // through anything a handler queued on the device.
        loop_.set_after_batch([this] { device_->run_pending(); });
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        front_ = sv[0];
        backend_->adopt_connection(sv[1]);
    }

    // The back-end is reset first because it was built on a reference to *device_ and must not
    // outlive it.
    void TearDown() override {
        backend_.reset();
        device_.reset();
        if (front_ >= 0)
            close(front_);
        for (int fd : fds_)
            close(fd);
        std::filesystem::remove_all(dir_);
    }

    // Keeps calling run_once until it returns false, so everything already queued has been handled
    // before a test checks the result.
    void settle() {
        while (loop_.run_once(10)) {
        }
    }

    // Sends one message as QEMU does and lets the back-end handle it.
    void send(uint32_t request, const void* payload, uint32_t size, std::vector<int> fds = {},
              bool need_reply = false) {
        // The wire header is three 4-byte fields in host byte order (request, flags, payload
        // size), followed by the payload.
        std::vector<uint8_t> bytes(12 + size);
        // The need-reply flag asks for an acknowledgement; the acknowledgement test shows one is
        // sent only after reply-ack has been negotiated.
        uint32_t flags = VhostUser::kVersion | (need_reply ? VhostUser::kFlagNeedReply : 0);
        std::memcpy(bytes.data(), &request, 4);
        std::memcpy(bytes.data() + 4, &flags, 4);
        std::memcpy(bytes.data() + 8, &size, 4);
        if (size)
            std::memcpy(bytes.data() + 12, payload, size);
        iovec piece{bytes.data(), bytes.size()};
        msghdr msg{};
        msg.msg_iov = &piece;
        msg.msg_iovlen = 1;
        // With SCM_RIGHTS the receiver gets its own descriptors for these files. The control
        // buffer is attached only when fds are given, so other messages carry no ancillary data.
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        if (!fds.empty()) {
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // The header, payload and fds must go in one sendmsg call; settle() then ensures the
        // back-end has acted on the message before send returns.
        ASSERT_EQ(sendmsg(front_, &msg, 0), static_cast<ssize_t>(bytes.size()));
        settle();
    }

    void send_u64(uint32_t request, uint64_t value, std::vector<int> fds = {}, bool need_reply = false) {
        send(request, &value, 8, std::move(fds), need_reply);
    }

    // A vring state is two u32s: the ring index and a number whose meaning depends on the request.
    void send_state(uint32_t request, uint32_t index, uint32_t num, bool need_reply = false) {
        uint32_t state[2] = {index, num};
        send(request, state, 8, {}, need_reply);
    }

    // Peeks one byte without consuming it or blocking, so a test can show that no reply was sent
    // without stalling on a read.
    bool reply_waiting() {
        char byte;
        return recv(front_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }

    // Reads the 12-byte header and then exactly the size it names. front_ is a blocking socket, so
    // this waits when no reply is coming; call it only when a reply is expected.
    Reply receive() {
        Reply r;
        uint32_t header[3];
        EXPECT_EQ(recv(front_, header, 12, MSG_WAITALL), 12);
        r.request = header[0];
        r.flags = header[1];
        r.payload.resize(header[2]);
        if (header[2]) {
            EXPECT_EQ(recv(front_, r.payload.data(), header[2], MSG_WAITALL), static_cast<ssize_t>(header[2]));
        }
        return r;
    }

    // Each eventfd is recorded in fds_ so TearDown closes the test's copy; the back-end's copy
    // arrives through SCM_RIGHTS.
    int eventfd_tracked() {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        fds_.push_back(fd);
        return fd;
    }

    // The set-up QEMU does before the guest runs, through ring start.
    void start_rings(bool need_reply) {
        // The order is: features, the memory table with the memfd, then for each ring num, base,
        // address, kick, call and enable. That is 2 + 2 * 6 = 14 messages, which is the number of
        // acknowledgements the ring test drains.
        send_u64(VhostUser::kSetFeatures, VhostUser::kFeatureVersion1 | VhostUser::kFeatureProtocolFeatures, {},
                 need_reply);
        // The table is a u32 region count and 4 bytes of padding, then one region of four u64s:
        // guest address, size, QEMU user address and mmap offset 0.
        uint8_t table[8 + 32] = {};
        uint32_t count = 1;
        uint64_t region[4] = {FakeMemory::kGuestBase, guest_.mem.size(), FakeMemory::kUserBase, 0};
        std::memcpy(table, &count, 4);
        std::memcpy(table + 8, region, 32);
        send(VhostUser::kSetMemTable, table, sizeof table, {guest_.mem.fd()}, need_reply);
        DriverRing* rings[2] = {&guest_.rx_ring, &guest_.tx_ring};
        for (uint32_t i = 0; i < 2; ++i) {
            send_state(VhostUser::kSetVringNum, i, rings[i]->size(), need_reply);
            send_state(VhostUser::kSetVringBase, i, 0, need_reply);
            // The ring index is at offset 0, then the descriptor, used and avail addresses at 8,
            // 16 and 24; used comes before avail. These are QEMU user addresses, so the back-end
            // must translate them through the region's user base and not its guest base.
            uint8_t addr[40] = {};
            uint64_t desc = guest_.mem.user(rings[i]->desc_table());
            uint64_t used = guest_.mem.user(rings[i]->used_ring());
            uint64_t avail = guest_.mem.user(rings[i]->avail_ring());
            std::memcpy(addr, &i, 4);
            std::memcpy(addr + 8, &desc, 8);
            std::memcpy(addr + 16, &used, 8);
            std::memcpy(addr + 24, &avail, 8);
            send(VhostUser::kSetVringAddr, addr, sizeof addr, {}, need_reply);
            kick_[i] = eventfd_tracked();
            call_[i] = eventfd_tracked();
            // The payload is the ring index, and the eventfd travels as ancillary data.
            send_u64(VhostUser::kSetVringKick, i, {kick_[i]}, need_reply);
            send_u64(VhostUser::kSetVringCall, i, {call_[i]}, need_reply);
            send_state(VhostUser::kSetVringEnable, i, 1, need_reply);
        }
    }

    // Sends the connect line without its terminating NUL; MSG_NOSIGNAL turns a closed peer into an
    // error return instead of SIGPIPE. The result is true only if the whole line went out in one
    // call.
    static bool send_all(int fd) {
        const char line[] = "CONNECT 1024\n";
        return ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof line - 1);
    }

    // Reading an eventfd returns its counter and resets it. The fd is non-blocking, so with
    // nothing signalled the read fails and this returns 0.
    uint64_t calls(int ring) {
        uint64_t n = 0;
        if (read(call_[ring], &n, 8) != 8)
            return 0;
        return n;
    }

    EventLoop loop_;
    // A queue size of 16 gives each ring 8 two-descriptor buffers. The guest's memfd and ring
    // addresses are what start_rings hands to the back-end.
    FakeGuest guest_{kCid, 16};
    std::unique_ptr<VsockDevice> device_;
    std::unique_ptr<VhostUserBackend> backend_;
    std::string dir_;
    int front_ = -1;
    int kick_[2] = {-1, -1}, call_[2] = {-1, -1};
    std::vector<int> fds_;
    bool disconnected_ = false;
};

}  // namespace

// Each reply echoes the request code with the reply flag. The queue count of 2 is the rx ring (0)
// and the tx ring (1).
TEST_F(VhostUserBackendTest, OffersFeaturesAndProtocolFeatures) {
    send(VhostUser::kGetFeatures, nullptr, 0);
    Reply r = receive();
    EXPECT_EQ(r.request, VhostUser::kGetFeatures);
    EXPECT_EQ(r.flags, VhostUser::kVersion | VhostUser::kFlagReply);
    ASSERT_EQ(r.payload.size(), 8u);
    EXPECT_TRUE(r.u64() & VhostUser::kFeatureVersion1);
    EXPECT_TRUE(r.u64() & VhostUser::kFeatureProtocolFeatures);

    send(VhostUser::kGetProtocolFeatures, nullptr, 0);
    r = receive();
    EXPECT_TRUE(r.u64() & VhostUser::kProtocolConfig);
    EXPECT_TRUE(r.u64() & VhostUser::kProtocolReplyAck);

    send(VhostUser::kGetQueueNum, nullptr, 0);
    EXPECT_EQ(receive().u64(), 2u);
}

// A config request carries offset, size and flags (12 bytes) and then room for the data; the reply
// echoes those 12 bytes and fills in the data. For example, offset 1 with size 2 returns bytes 1
// and 2 of the little-endian CID 0x1234, which are 0x12 and 0.
TEST_F(VhostUserBackendTest, AnswersTheConfigurationSpace) {
    struct Case {
        uint32_t offset, size;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {0, 8, {0x34, 0x12, 0, 0, 0, 0, 0, 0}},
        {0, 4, {0x34, 0x12, 0, 0}},
        {1, 2, {0x12, 0}},
        {6, 4, {0, 0, 0, 0}},   // past the one field: zeros
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> request(12 + c.size, 0);
        std::memcpy(request.data(), &c.offset, 4);
        std::memcpy(request.data() + 4, &c.size, 4);
        send(VhostUser::kGetConfig, request.data(), static_cast<uint32_t>(request.size()));
        Reply r = receive();
        ASSERT_EQ(r.payload.size(), 12u + c.size);
        EXPECT_EQ(std::vector<uint8_t>(r.payload.begin() + 12, r.payload.end()), c.expected) << c.offset;
    }
    // An impossible size is answered with an empty payload.
    uint32_t huge[3] = {0, 1000, 0};
    send(VhostUser::kGetConfig, huge, sizeof huge);
    EXPECT_TRUE(receive().payload.empty());
}

// Before reply-ack is negotiated, need-reply is ignored. Afterwards 0 acknowledges success, and
// any nonzero value reports a failure, such as ring index 7 or the unknown request 0x77.
TEST_F(VhostUserBackendTest, AcknowledgesWhenAskedOnceReplyAckIsNegotiated) {
    send_state(VhostUser::kSetVringNum, 0, 8, true);
    EXPECT_FALSE(reply_waiting());   // not negotiated yet: no answer
    send_u64(VhostUser::kSetProtocolFeatures, VhostUser::kProtocolReplyAck | VhostUser::kProtocolConfig);
    send_state(VhostUser::kSetVringNum, 0, 8, true);
    EXPECT_EQ(receive().u64(), 0u);
    send_state(VhostUser::kSetVringNum, 7, 8, true);   // no such ring
    EXPECT_NE(receive().u64(), 0u);
    send(0x77, nullptr, 0, {}, true);                  // unknown request
    EXPECT_NE(receive().u64(), 0u);
}

TEST_F(VhostUserBackendTest, RunsTheDeviceOverTheRingsItWasGiven) {
    send_u64(VhostUser::kSetProtocolFeatures, VhostUser::kProtocolReplyAck | VhostUser::kProtocolConfig);
    start_rings(true);
    for (int i = 0; i < 2 * 6 + 2; ++i)
        ASSERT_EQ(receive().u64(), 0u) << "step " << i;   // every set-up step succeeded
    // Clears any interrupts raised during set-up, so the later check counts only those caused by
    // traffic.
    calls(0);
    calls(1);

    // A host client's connect reaches the guest through the rx ring.
    guest_.post_rx(4);
    uint64_t one = 1;
    // The rx kick tells the back-end that the four buffers just posted are available.
    ASSERT_EQ(write(kick_[0], &one, 8), 8);
    // The client connects to the device's socket and names guest port 1024; the guest later
    // answers from that port to the host port the request came from.
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(client);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir_ + "/v.sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send_all(client), true);
    settle();
    std::vector<FakeGuest::Packet> packets = guest_.receive();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].header.op, Vsock::kOpRequest);
    EXPECT_EQ(packets[0].header.dst_cid, kCid);
    EXPECT_GE(calls(0), 1u);   // the guest was interrupted

    // The guest answers through the tx ring and a kick.
    guest_.send(guest_.header(Vsock::kOpResponse, 1024, packets[0].header.src_port));
    ASSERT_EQ(write(kick_[1], &one, 8), 8);
    settle();
    char line[32] = {};
    ASSERT_GT(recv(client, line, sizeof line - 1, 0), 0);
    // The client learns the host-side port the device chose, which is the src_port of the request
    // the guest saw.
    EXPECT_EQ(std::string(line), "OK " + std::to_string(packets[0].header.src_port) + "\n");

    // Stopping a ring hands back where it got to and ends guest connections.
    send_state(VhostUser::kGetVringBase, 0, 0);
    Reply r = receive();
    ASSERT_EQ(r.payload.size(), 8u);
    uint32_t state[2];
    std::memcpy(state, r.payload.data(), 8);
    // num is the rx ring's next available index; the device consumed only one of the four posted
    // buffers, so it is 1.
    EXPECT_EQ(state[0], 0u);
    EXPECT_EQ(state[1], 1u);   // one rx buffer used
    settle();
    // A zero-length read is end-of-file: stopping the ring closed the client's connection.
    EXPECT_EQ(recv(client, line, sizeof line, MSG_DONTWAIT), 0);   // closed
}

// The ring addresses 0x1000 lie far below kUserBase and so outside every region. Num and address
// are sent without need-reply, so the first failure the test reads is the one acknowledged on the
// kick.
TEST_F(VhostUserBackendTest, RefusesRingsOutsideGuestMemory) {
    send_u64(VhostUser::kSetProtocolFeatures, VhostUser::kProtocolReplyAck);
    uint8_t table[8 + 32] = {};
    uint32_t count = 1;
    uint64_t region[4] = {FakeMemory::kGuestBase, guest_.mem.size(), FakeMemory::kUserBase, 0};
    std::memcpy(table, &count, 4);
    std::memcpy(table + 8, region, 32);
    send(VhostUser::kSetMemTable, table, sizeof table, {guest_.mem.fd()}, true);
    EXPECT_EQ(receive().u64(), 0u);
    send_state(VhostUser::kSetVringNum, 0, 16);
    uint8_t addr[40] = {};
    uint64_t outside = 0x1000;
    std::memcpy(addr + 8, &outside, 8);
    std::memcpy(addr + 16, &outside, 8);
    std::memcpy(addr + 24, &outside, 8);
    send(VhostUser::kSetVringAddr, addr, sizeof addr);
    send_u64(VhostUser::kSetVringKick, 0, {eventfd_tracked()}, true);
    EXPECT_NE(receive().u64(), 0u);
    // A memory table whose descriptor count does not match is refused too.
    send(VhostUser::kSetMemTable, table, sizeof table, {}, true);
    EXPECT_NE(receive().u64(), 0u);
}

TEST_F(VhostUserBackendTest, ReportsTheFrontEndHangingUp) {
    send(VhostUser::kGetFeatures, nullptr, 0);
    receive();
    close(front_);
    // front_ is set to -1 so TearDown does not close it again; settle() lets the back-end see
    // end-of-file and call the disconnect callback.
    front_ = -1;
    settle();
    EXPECT_TRUE(disconnected_);
}
