// VsockDevice.h
#pragma once
#include "ByteRing.h"
#include "Credit.h"
#include "EventLoop.h"
#include "VsockPacket.h"
#include "Virtqueue.h"

#include <sys/uio.h>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Torka::Containers {

// Parses the line a host client sends first, without its "\n": exactly
// "CONNECT <port>" with a decimal port from 0 to 4294967294 (a trailing "\r"
// is tolerated). Nothing for anything else.
std::optional<uint32_t> parse_connect_line(std::string_view line);

// The socket device: stream connections between the guest (AF_VSOCK on its
// side) and Unix sockets on the host.
//
// Host to guest: a host process connects to `uds_path`, writes
// "CONNECT <port>\n" and, once the guest accepted, reads "OK <host port>\n";
// from then on the connection carries the stream both ways. A refused, reset
// or timed-out connect just closes the socket. Guest to host: a guest
// connection to CID 2, port P is connected to the Unix socket "<uds_path>_P";
// when nothing listens there the guest gets a reset. A half close on either
// side becomes a half close on the other (SHUTDOWN with the SEND flag).
//
// Flow control follows the stream credit of the socket device: we send the
// guest no more than it has buffer for, and read a host socket only while the
// guest has credit and receive buffers; guest data waits in a per-connection
// buffer of at most `buf_alloc` bytes (the guest is not allowed to send more)
// until the host socket takes it, and the freed space is announced with
// CREDIT_UPDATE. All of it runs on the thread of the EventLoop.
class VsockDevice {
public:
    struct Options {
        uint64_t guest_cid = 3;
        std::string uds_path;                 // host clients connect here; guest connections go to <uds_path>_P
        uint32_t buf_alloc = 1024 * 1024;    // our receive buffer per connection
        int connect_timeout_ms = 10000;       // host-initiated connects without an answer
        int handshake_timeout_ms = 10000;     // host clients that send no CONNECT line
        bool verbose = false;
    };

    VsockDevice(EventLoop& loop, Options options);
    ~VsockDevice();
    VsockDevice(const VsockDevice&) = delete;
    VsockDevice& operator=(const VsockDevice&) = delete;

    // Creates and listens on `uds_path` (replacing a stale socket file, but
    // never one that something still listens on). Throws std::system_error.
    void listen_host();
    // Adopts an already listening socket instead (tests).
    void adopt_host_listener(int fd);

    // The guest's receive and transmit queues, both started; or nullptrs when
    // the device stops (guest reset): then every guest connection is dropped.
    void set_queues(Virtqueue* rx, Virtqueue* tx);
    void set_guest_cid(uint64_t cid) { options_.guest_cid = cid; }

    // Kicks from the guest: new packets to take (tx) or new receive buffers (rx).
    void tx_kicked();
    void rx_kicked();
    // Does the work made ready meanwhile and interrupts the guest once. The
    // owner calls it after each batch of events.
    void run_pending();

    size_t connection_count() const { return connections_.size(); }

private:
    enum class State {
        HANDSHAKE,     // host client connected; waiting for its CONNECT line
        REQUESTING,    // REQUEST queued or sent to the guest; waiting for RESPONSE
        DIALING,       // guest asked for a host port whose socket was busy; retrying
        ESTABLISHED,
        LINGERING,     // the guest side is gone; the rest of its data still goes to the host
    };

    // Packets a connection still owes the guest, sent in this order.
    static constexpr uint32_t kSendRequest = 1;
    static constexpr uint32_t kSendResponse = 2;
    static constexpr uint32_t kSendShutdown = 4;
    static constexpr uint32_t kSendCreditUpdate = 8;

    struct Connection {
        Connection(uint64_t id, int fd, uint32_t buf_alloc) : id(id), fd(fd), local(buf_alloc), to_host(buf_alloc) {}
        uint64_t id;
        int fd;
        State state = State::HANDSHAKE;
        uint32_t guest_port = 0;
        uint32_t host_port = 0;
        bool keyed = false;            // in by_ports_
        bool queued = false;           // in ready_
        int64_t deadline_ms = 0;       // for HANDSHAKE, REQUESTING and DIALING

        LocalCredit local;             // guest -> host
        PeerCredit peer;               // host -> guest
        ByteRing to_host;              // guest bytes the host socket did not take yet

        bool readable = true;          // the host socket may have data or an end (edge-triggered hint)
        bool host_eof = false;         // the host sends no more (our SHUTDOWN SEND is out)
        bool host_hup = false;         // the host closed both directions
        bool host_write_shut = false;  // we shut down the host socket's sending side
        bool host_gone = false;        // writing to the host failed; guest data is dropped
        uint32_t guest_shutdown = 0;   // SHUTDOWN flags the guest sent
        uint32_t shutdown_sent = 0;    // SHUTDOWN flags we sent the guest
        uint32_t shutdown_to_send = 0;
        uint32_t pending = 0;          // kSend* bits
    };

    static uint64_t key_of(uint32_t guest_port, uint32_t host_port) {
        return (static_cast<uint64_t>(guest_port) << 32) | host_port;
    }

    // Host side (VsockDeviceHost.cpp).
    void on_host_listener();
    void on_connection_event(uint64_t id, uint32_t events);
    void read_handshake(Connection& c);
    void dial(Connection& c);
    void flush_to_host(Connection& c);
    void write_to_host(Connection& c, const std::vector<iovec>& payload, uint32_t len);
    void host_write_failed(Connection& c);
    void after_forward(Connection& c);
    void on_timer();
    void arm_timer();
    std::optional<uint32_t> allocate_host_port(uint32_t guest_port);
    Connection& add_connection(int fd);
    void watch(Connection& c);
    void close_connection(uint64_t id);
    void unkey(Connection& c);
    void finish_or_linger(Connection& c);

    // Guest side (VsockDevice.cpp).
    void process_tx();
    void handle_packet(const VsockHeader& h, const std::vector<iovec>& payload);
    void handle_request(const VsockHeader& h);
    void reply_rst(const VsockHeader& to);
    void reset_connection(Connection& c);
    void pump_rx();
    size_t fill_packet(Connection& c, const DescriptorChain& chain, bool& drop_after);
    VsockHeader header_for(Connection& c, uint16_t op);
    bool can_read_host(const Connection& c) const;
    bool wants_rx(const Connection& c) const;
    void schedule(Connection& c);
    void drop_guest_connections();
    Connection* find(uint64_t id);

    EventLoop& loop_;
    Options options_;
    int listen_fd_ = -1;
    int timer_fd_ = -1;
    bool timer_armed_ = false;
    std::string bound_path_;                   // the socket file we made, unlinked at the end
    ino_t bound_inode_ = 0;

    Virtqueue* rx_ = nullptr;
    Virtqueue* tx_ = nullptr;
    bool tx_paused_ = false;                   // too many replies wait for receive buffers

    uint64_t next_id_ = 1;
    uint32_t next_host_port_ = 49152;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;   // by id
    std::unordered_map<uint64_t, Connection*> by_ports_;                      // by key_of(guest, host port)
    std::deque<uint64_t> ready_;               // ids of connections with something for the guest
    std::deque<VsockHeader> control_;          // resets owed to the guest for connections we no longer track

    DescriptorChain rx_chain_;                 // reused buffers: no allocation per packet
    DescriptorChain tx_chain_;
    std::vector<iovec> scratch_;               // rx: the payload part of a receive buffer
    std::vector<iovec> payload_;               // tx: the payload part of a guest packet
};

}  // namespace Torka::Containers
