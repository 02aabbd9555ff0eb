// Credit.h
#pragma once
#include <cstdint>

namespace Torka::Containers {

// Stream flow control of one connection. Each side publishes, in every packet
// it sends, how much receive buffer it has for the connection (buf_alloc) and
// a free-running count of the bytes it has passed on (fwd_cnt). All counters
// are 32-bit and wrap; differences are taken modulo 2^32.

// What the guest lets us send: its buffer minus what we sent that it has not
// passed on yet. We never send more than available().
class PeerCredit {
public:
    void update(uint32_t buf_alloc, uint32_t fwd_cnt) {
        buf_alloc_ = buf_alloc;
        fwd_cnt_ = fwd_cnt;
    }
    void sent(uint32_t bytes) { tx_cnt_ += bytes; }

    uint32_t available() const {
        uint32_t in_flight = tx_cnt_ - fwd_cnt_;
        // A guest that shrank its buffer below what is in flight gives 0, not
        // a wrapped-around huge credit.
        return in_flight >= buf_alloc_ ? 0 : buf_alloc_ - in_flight;
    }
    uint32_t tx_cnt() const { return tx_cnt_; }
    uint32_t buf_alloc() const { return buf_alloc_; }
    uint32_t fwd_cnt() const { return fwd_cnt_; }

private:
    uint32_t buf_alloc_ = 0;
    uint32_t fwd_cnt_ = 0;
    uint32_t tx_cnt_ = 0;
};

// Our receive side: bytes from the guest wait in our buffer until the host
// socket takes them. The guest may have at most buf_alloc bytes in flight
// beyond the fwd_cnt it last heard from us, so our buffer never holds more
// than buf_alloc when it plays by the rules.
//
// A guest may keep less in flight than we allow: Linux guests never have
// more than their own receive buffer size (their buf_alloc) unacknowledged,
// whatever we advertise. When to announce freed space is therefore decided
// on the smaller of both sizes, the window; otherwise such a sender would
// wait for an update we think it does not need yet.
class LocalCredit {
public:
    explicit LocalCredit(uint32_t buf_alloc) : buf_alloc_(buf_alloc) {}

    // Takes `bytes` from the guest; false (and nothing counted) when they do
    // not fit the buffer we advertised.
    bool receive(uint32_t bytes) {
        if (bytes > buf_alloc_ - buffered())
            return false;
        rx_cnt_ += bytes;
        return true;
    }
    // Counts bytes that left our buffer (to the host, or dropped for good).
    void forwarded(uint32_t bytes) { fwd_cnt_ += bytes; }
    // The guest has heard our current fwd_cnt (it went out in a packet).
    void reported() { reported_fwd_cnt_ = fwd_cnt_; }
    // The guest's own buffer size, from its latest packet (0: not known).
    void set_peer_buf_alloc(uint32_t bytes) { peer_buf_alloc_ = bytes; }

    uint32_t buffered() const { return rx_cnt_ - fwd_cnt_; }

    uint32_t window() const {
        return peer_buf_alloc_ != 0 && peer_buf_alloc_ < buf_alloc_ ? peer_buf_alloc_ : buf_alloc_;
    }

    // The part of the window the guest believes it may still fill.
    uint32_t peer_view_free() const {
        uint32_t seen_in_use = rx_cnt_ - reported_fwd_cnt_;
        return seen_in_use >= window() ? 0 : window() - seen_in_use;
    }

    // True when a CREDIT_UPDATE is worth a packet: the guest believes less
    // than half of the window is free, and we freed at least an eighth of it
    // since we last told it. A sender that ran out of credit is told as soon
    // as an eighth is free again, and a bulk sender costs one update per
    // half window or so.
    bool update_due() const {
        uint32_t unreported = fwd_cnt_ - reported_fwd_cnt_;
        return unreported > 0 && unreported >= window() / 8 && peer_view_free() < window() / 2;
    }

    uint32_t buf_alloc() const { return buf_alloc_; }
    uint32_t fwd_cnt() const { return fwd_cnt_; }
    uint32_t rx_cnt() const { return rx_cnt_; }

private:
    uint32_t buf_alloc_;
    uint32_t peer_buf_alloc_ = 0;
    uint32_t rx_cnt_ = 0;
    uint32_t fwd_cnt_ = 0;
    uint32_t reported_fwd_cnt_ = 0;
};

}  // namespace Torka::Containers
