// VsockDevice.cpp: the guest side — packets from the tx queue, packets into
// the rx queue. The host sockets are in VsockDeviceHost.cpp.
#include "VsockDevice.h"

#include "Log.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Torka::Containers {

namespace {

// Replies owed to the guest for connections we no longer track are bounded:
// past this many, we stop taking packets from the guest until it gives us
// receive buffers again, as the device may not hold unbounded state for it.
constexpr size_t kMaxControl = 1024;

// The most payload one receive buffer gets; guests give smaller buffers.
constexpr size_t kMaxPayload = 64 * 1024;

}  // namespace

VsockDevice::Connection* VsockDevice::find(uint64_t id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : it->second.get();
}

void VsockDevice::set_queues(Virtqueue* rx, Virtqueue* tx) {
    if (!rx || !tx) {
        if (rx_ || tx_)
            drop_guest_connections();
        rx_ = tx_ = nullptr;
        return;
    }
    rx_ = rx;
    tx_ = tx;
    // Work may have been waiting for the rings: packets the guest queued
    // before we looked, and connects the host asked for meanwhile.
    process_tx();
    pump_rx();
}

void VsockDevice::drop_guest_connections() {
    // The guest's driver was reset: its sockets are gone, so are ours. Host
    // clients still in their handshake and lingering data stay.
    std::vector<uint64_t> doomed;
    for (auto& [id, c] : connections_) {
        if (c->state == State::HANDSHAKE)
            continue;
        if (c->state == State::LINGERING)
            continue;
        doomed.push_back(id);
    }
    for (uint64_t id : doomed)
        close_connection(id);
    ready_.clear();
    control_.clear();
    tx_paused_ = false;
    for (auto& [id, c] : connections_)
        c->queued = false;
}

void VsockDevice::tx_kicked() {
    process_tx();
}

void VsockDevice::rx_kicked() {
    pump_rx();
}

void VsockDevice::run_pending() {
    for (;;) {
        pump_rx();
        if (tx_paused_ && control_.size() < kMaxControl / 2) {
            tx_paused_ = false;
            process_tx();
            continue;
        }
        break;
    }
    if (rx_)
        rx_->flush();
    if (tx_)
        tx_->flush();
}

// ---- guest -> host --------------------------------------------------------

void VsockDevice::process_tx() {
    if (!tx_ || !tx_->started())
        return;
    bool rechecked = false;
    for (;;) {
        if (control_.size() >= kMaxControl) {
            tx_paused_ = true;
            return;
        }
        Virtqueue::Pop result = tx_->pop(tx_chain_);
        if (result == Virtqueue::Pop::EMPTY) {
            if (rechecked)
                break;
            tx_->enable_kicks();
            rechecked = true;
            if (!tx_->has_available())
                break;
            continue;
        }
        rechecked = false;
        if (result == Virtqueue::Pop::BAD_CHAIN) {
            log_line("dropped a malformed buffer from the guest's transmit queue");
            continue;
        }
        if (result == Virtqueue::Pop::BROKEN) {
            log_line("the guest's transmit queue is inconsistent; ignoring it until the device is set up again");
            tx_->stop();
            return;
        }
        if (tx_chain_.readable_len < Vsock::kHeaderSize) {
            tx_->push(tx_chain_.head, 0);
            continue;
        }
        uint8_t raw[Vsock::kHeaderSize];
        copy_from_iovecs(tx_chain_.readable, 0, raw, sizeof raw);
        VsockHeader h = decode_header(std::span<const uint8_t, Vsock::kHeaderSize>(raw));
        size_t room = tx_chain_.readable_len - Vsock::kHeaderSize;
        if (h.op == Vsock::kOpRw && h.len > room) {
            // The header claims more payload than the buffer holds: the
            // connection cannot go on (handled like an unknown op).
            log_line("a packet from guest port %u claims %u bytes in a buffer of %zu", h.src_port, h.len, room);
            h.op = Vsock::kOpInvalid;
            h.len = 0;
        }
        if (h.op != Vsock::kOpRw)
            h.len = 0;
        slice_iovecs(tx_chain_.readable, Vsock::kHeaderSize, h.len, payload_);
        handle_packet(h, payload_);
        // Payload was written out or copied: the buffer can go back.
        tx_->push(tx_chain_.head, 0);
    }
}

void VsockDevice::reply_rst(const VsockHeader& to) {
    if (to.op == Vsock::kOpRst)
        return;   // never answer a reset with a reset
    VsockHeader h;
    h.src_cid = Vsock::kHostCid;
    h.src_port = to.dst_port;
    h.dst_cid = options_.guest_cid;
    h.dst_port = to.src_port;
    h.type = to.type;
    h.op = Vsock::kOpRst;
    control_.push_back(h);
}

void VsockDevice::reset_connection(Connection& c) {
    // Abort: tell the guest, forget the connection, close the host side.
    if (c.keyed) {
        VsockHeader h = header_for(c, Vsock::kOpRst);
        control_.push_back(h);
    }
    close_connection(c.id);
}

void VsockDevice::handle_packet(const VsockHeader& h, const std::vector<iovec>& payload) {
    log_debug(options_.verbose, "guest %u -> host %u: %s len %u flags %u buf_alloc %u fwd_cnt %u", h.src_port,
              h.dst_port, op_name(h.op), h.len, h.flags, h.buf_alloc, h.fwd_cnt);
    if (h.src_cid != options_.guest_cid) {
        log_debug(options_.verbose, "ignoring a packet from CID %llu", static_cast<unsigned long long>(h.src_cid));
        return;
    }
    if (h.dst_cid != Vsock::kHostCid || h.type != Vsock::kTypeStream) {
        reply_rst(h);
        return;
    }
    auto it = by_ports_.find(key_of(h.src_port, h.dst_port));
    if (h.op == Vsock::kOpRequest) {
        if (it != by_ports_.end()) {
            // The guest reuses a pair we still hold: both ends disagree, so
            // end the old one and refuse the new one.
            reset_connection(*it->second);
            reply_rst(h);
            return;
        }
        handle_request(h);
        return;
    }
    if (it == by_ports_.end()) {
        reply_rst(h);
        return;
    }
    Connection& c = *it->second;
    c.peer.update(h.buf_alloc, h.fwd_cnt);
    c.local.set_peer_buf_alloc(h.buf_alloc);

    switch (h.op) {
    case Vsock::kOpResponse: {
        if (c.state != State::REQUESTING) {
            reset_connection(c);
            return;
        }
        char line[32];
        int n = std::snprintf(line, sizeof line, "OK %u\n", c.host_port);
        // A fresh socket has room for a line; a client that is already gone
        // or a short write aborts the connection.
        ssize_t w = send(c.fd, line, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w != n) {
            reset_connection(c);
            return;
        }
        c.state = State::ESTABLISHED;
        c.readable = true;
        schedule(c);
        return;
    }
    case Vsock::kOpRst:
        // No reply; whatever the guest sent before still goes to the host.
        unkey(c);
        finish_or_linger(c);
        return;
    case Vsock::kOpShutdown: {
        if (c.state != State::ESTABLISHED) {
            reset_connection(c);
            return;
        }
        c.guest_shutdown |= h.flags & Vsock::kShutdownBoth;
        if (c.guest_shutdown == Vsock::kShutdownBoth) {
            // A clean close: the guest expects our reset as the last word.
            VsockHeader rst = header_for(c, Vsock::kOpRst);
            control_.push_back(rst);
            unkey(c);
            finish_or_linger(c);
            return;
        }
        if ((c.guest_shutdown & Vsock::kShutdownSend) && c.to_host.empty() && !c.host_write_shut &&
            !c.host_gone) {
            shutdown(c.fd, SHUT_WR);
            c.host_write_shut = true;
        }
        return;
    }
    case Vsock::kOpRw: {
        if (c.state != State::ESTABLISHED || (c.guest_shutdown & Vsock::kShutdownSend)) {
            reset_connection(c);
            return;
        }
        if (!c.local.receive(h.len)) {
            log_line("guest port %u sent %u bytes beyond its credit; resetting", c.guest_port, h.len);
            reset_connection(c);
            return;
        }
        uint64_t id = c.id;
        write_to_host(c, payload, h.len);   // may end the connection
        if (Connection* still = find(id))
            schedule(*still);   // the credit in this packet may have opened the other direction
        return;
    }
    case Vsock::kOpCreditUpdate:
        schedule(c);
        return;
    case Vsock::kOpCreditRequest:
        c.pending |= kSendCreditUpdate;
        schedule(c);
        return;
    default:
        reset_connection(c);
        return;
    }
}

void VsockDevice::handle_request(const VsockHeader& h) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line("socket: %s", std::strerror(errno));
        reply_rst(h);
        return;
    }
    Connection& c = add_connection(fd);
    c.guest_port = h.src_port;
    c.host_port = h.dst_port;
    c.peer.update(h.buf_alloc, h.fwd_cnt);
    c.local.set_peer_buf_alloc(h.buf_alloc);
    c.keyed = true;
    by_ports_[key_of(c.guest_port, c.host_port)] = &c;
    c.state = State::DIALING;
    c.deadline_ms = 0;
    dial(c);
}

// ---- host -> guest --------------------------------------------------------

bool VsockDevice::can_read_host(const Connection& c) const {
    return c.state == State::ESTABLISHED && c.readable && !c.host_eof &&
           !(c.guest_shutdown & Vsock::kShutdownReceive) && c.peer.available() > 0;
}

bool VsockDevice::wants_rx(const Connection& c) const {
    return c.keyed && (c.pending != 0 || can_read_host(c));
}

void VsockDevice::schedule(Connection& c) {
    if (c.queued || !wants_rx(c))
        return;
    c.queued = true;
    ready_.push_back(c.id);
}

VsockHeader VsockDevice::header_for(Connection& c, uint16_t op) {
    VsockHeader h;
    h.src_cid = Vsock::kHostCid;
    h.src_port = c.host_port;
    h.dst_cid = options_.guest_cid;
    h.dst_port = c.guest_port;
    h.type = Vsock::kTypeStream;
    h.op = op;
    h.buf_alloc = c.local.buf_alloc();
    h.fwd_cnt = c.local.fwd_cnt();
    c.local.reported();
    return h;
}

void VsockDevice::pump_rx() {
    if (!rx_ || !rx_->started())
        return;
    bool rechecked = false;
    while (!control_.empty() || !ready_.empty()) {
        Virtqueue::Pop result = rx_->pop(rx_chain_);
        if (result == Virtqueue::Pop::EMPTY) {
            // Out of receive buffers: ask for a kick when more come.
            if (rechecked)
                break;
            rx_->enable_kicks();
            rechecked = true;
            if (!rx_->has_available())
                break;
            continue;
        }
        rechecked = false;
        if (result == Virtqueue::Pop::BAD_CHAIN) {
            log_line("dropped a malformed buffer from the guest's receive queue");
            continue;
        }
        if (result == Virtqueue::Pop::BROKEN) {
            log_line("the guest's receive queue is inconsistent; ignoring it until the device is set up again");
            rx_->stop();
            return;
        }
        if (rx_chain_.writable_len < Vsock::kHeaderSize) {
            rx_->push(rx_chain_.head, 0);   // too small for any packet
            continue;
        }
        if (!control_.empty()) {
            uint8_t raw[Vsock::kHeaderSize];
            encode_header(control_.front(), std::span<uint8_t, Vsock::kHeaderSize>(raw));
            control_.pop_front();
            copy_to_iovecs(rx_chain_.writable, 0, raw, sizeof raw);
            rx_->push(rx_chain_.head, Vsock::kHeaderSize);
            continue;
        }
        uint64_t id = ready_.front();
        ready_.pop_front();
        Connection* c = find(id);
        if (!c) {
            rx_->unpop();
            continue;
        }
        c->queued = false;
        bool drop_after = false;
        size_t written = fill_packet(*c, rx_chain_, drop_after);
        if (written > 0)
            rx_->push(rx_chain_.head, static_cast<uint32_t>(written));
        else if (!drop_after && wants_rx(*c))
            rx_->push(rx_chain_.head, 0);   // a buffer with no room past the header: give it back used
        else
            rx_->unpop();
        if (drop_after)
            close_connection(id);
        else
            schedule(*c);
    }
}

size_t VsockDevice::fill_packet(Connection& c, const DescriptorChain& chain, bool& drop_after) {
    auto put_header = [&](const VsockHeader& h) {
        uint8_t raw[Vsock::kHeaderSize];
        encode_header(h, std::span<uint8_t, Vsock::kHeaderSize>(raw));
        copy_to_iovecs(chain.writable, 0, raw, sizeof raw);
        log_debug(options_.verbose, "host %u -> guest %u: %s len %u flags %u fwd_cnt %u", h.src_port, h.dst_port,
                  op_name(h.op), h.len, h.flags, h.fwd_cnt);
        return Vsock::kHeaderSize + h.len;
    };
    if (!c.keyed)
        return 0;
    if (c.pending & kSendRequest) {
        c.pending &= ~kSendRequest;
        return put_header(header_for(c, Vsock::kOpRequest));
    }
    if (c.pending & kSendResponse) {
        c.pending &= ~kSendResponse;
        return put_header(header_for(c, Vsock::kOpResponse));
    }
    size_t cap = std::min<size_t>({chain.writable_len - Vsock::kHeaderSize, c.peer.available(), kMaxPayload});
    if (cap > 0 && can_read_host(c)) {
        slice_iovecs(chain.writable, Vsock::kHeaderSize, cap, scratch_);
        ssize_t n = readv(c.fd, scratch_.data(), static_cast<int>(scratch_.size()));
        if (n > 0) {
            c.peer.sent(static_cast<uint32_t>(n));
            VsockHeader h = header_for(c, Vsock::kOpRw);
            h.len = static_cast<uint32_t>(n);
            c.pending &= ~kSendCreditUpdate;
            return put_header(h);
        }
        if (n == 0) {
            // The host sends no more. With its socket closed entirely it
            // receives no more either, which lets the guest close promptly.
            c.host_eof = true;
            c.readable = false;
            uint32_t flags = Vsock::kShutdownSend | (c.host_hup || c.host_gone ? Vsock::kShutdownReceive : 0);
            c.shutdown_to_send = 0;
            c.pending &= ~kSendShutdown;
            c.shutdown_sent |= flags;
            VsockHeader h = header_for(c, Vsock::kOpShutdown);
            h.flags = c.shutdown_sent;
            return put_header(h);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            c.readable = false;
        } else {
            log_debug(options_.verbose, "reading host socket of guest port %u: %s", c.guest_port, std::strerror(errno));
            drop_after = true;
            return put_header(header_for(c, Vsock::kOpRst));
        }
    }
    if (c.pending & kSendShutdown) {
        c.pending &= ~kSendShutdown;
        c.shutdown_sent |= c.shutdown_to_send;
        c.shutdown_to_send = 0;
        VsockHeader h = header_for(c, Vsock::kOpShutdown);
        h.flags = c.shutdown_sent;
        return put_header(h);
    }
    if (c.pending & kSendCreditUpdate) {
        c.pending &= ~kSendCreditUpdate;
        return put_header(header_for(c, Vsock::kOpCreditUpdate));
    }
    return 0;
}

}  // namespace Torka::Containers
