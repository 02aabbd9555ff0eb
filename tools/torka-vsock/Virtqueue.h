// Virtqueue.h
#pragma once
#include "GuestMemory.h"

#include <sys/uio.h>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Torka::Containers {

// One buffer the driver made available: its device-readable pieces first,
// then its device-writable pieces, already translated to host memory.
struct DescriptorChain {
    uint16_t head = 0;
    std::vector<iovec> readable;
    std::vector<iovec> writable;
    size_t readable_len = 0;
    size_t writable_len = 0;

    void clear();
};

// Copies between chain pieces and flat memory. Each returns the byte count
// copied, which is short when the pieces hold fewer than asked for.
size_t copy_from_iovecs(const std::vector<iovec>& pieces, size_t offset, void* out, size_t len);
size_t copy_to_iovecs(const std::vector<iovec>& pieces, size_t offset, const void* in, size_t len);

// Fills `out` with the part [offset, offset + len) of `pieces` (clipped to what
// they hold); returns the byte count covered.
size_t slice_iovecs(const std::vector<iovec>& pieces, size_t offset, size_t len, std::vector<iovec>& out);

// The device side of one split virtqueue in shared guest memory.
//
// The driver (the guest) owns the descriptor table and the available ring;
// we own the used ring. Ordering: the available index is read before the
// entries it covers (acquire), used entries are written before the used index
// (release), and the driver's notification hints are read only after the
// new used index is visible (full fence). Nothing read from guest memory is
// trusted: indices, lengths and addresses are checked before use, and a
// broken chain is returned to the driver unused instead of being followed.
class Virtqueue {
public:
    enum class Pop {
        EMPTY,       // nothing available
        CHAIN,       // `chain` holds the next buffer
        BAD_CHAIN,   // the next buffer was malformed; it was given back with length 0
        BROKEN,      // the ring itself is inconsistent; stop using it until it is set up again
    };

    static constexpr uint32_t kMaxSize = 32768;
    static constexpr size_t kMaxPieces = 1024;   // per chain, after address translation

    // Set-up, in any order, before start(); `size` must be a power of two.
    void set_size(uint32_t size) { size_ = size; }
    void set_addresses(uint64_t desc, uint64_t avail, uint64_t used);
    void set_base(uint16_t next_avail) {
        last_avail_ = next_avail;
        used_idx_ = next_avail;
        signalled_used_ = next_avail;
    }
    void set_event_idx(bool on) { event_idx_ = on; }
    void set_indirect(bool on) { indirect_ = on; }
    void set_call_fd(int fd) { call_fd_ = fd; }   // not owned; -1 for none

    // Translates the ring addresses through `memory` (kept by reference) and
    // checks them. False when the rings do not lie in guest memory, are
    // misaligned, or the size is not a power of two up to kMaxSize.
    bool start(const GuestMemory& memory);
    void stop();
    bool started() const { return desc_ != nullptr; }
    uint32_t size() const { return size_; }

    // The index of the next available entry we have not taken: the ring's
    // base to hand back when the ring is stopped.
    uint16_t next_avail() const { return last_avail_; }

    bool has_available() const;
    Pop pop(DescriptorChain& chain);
    // Gives back the chain of the last pop() that returned CHAIN, untouched.
    void unpop() { --last_avail_; }
    // Returns a chain to the driver with `written` bytes written into it.
    void push(uint16_t head, uint32_t written);

    // Interrupts the driver once for everything pushed since the last flush,
    // unless it asked not to be (VRING_AVAIL_F_NO_INTERRUPT, or its used
    // event index with EVENT_IDX). Returns true when it signalled.
    bool flush();
    // Signals the driver whatever its hints say (after a new call fd).
    void signal();
    // Asks the driver to kick for buffers beyond the ones taken so far. The
    // caller checks has_available() afterwards, as a buffer may have come in
    // between.
    void enable_kicks();

    uint64_t signals_sent() const { return signals_; }

private:
    struct Desc;
    bool read_desc(const uint8_t* table, uint32_t index, Desc& out) const;
    bool add_pieces(uint64_t addr, uint32_t len, bool writable, DescriptorChain& chain) const;

    const GuestMemory* memory_ = nullptr;
    uint32_t size_ = 0;
    uint64_t desc_addr_ = 0, avail_addr_ = 0, used_addr_ = 0;
    uint8_t* desc_ = nullptr;
    uint8_t* avail_ = nullptr;
    uint8_t* used_ = nullptr;
    uint16_t last_avail_ = 0;       // next available entry to take
    uint16_t used_idx_ = 0;         // our copy of the used index
    uint16_t signalled_used_ = 0;   // used index at the last interrupt
    bool pending_signal_ = false;
    bool event_idx_ = false;
    bool indirect_ = false;
    int call_fd_ = -1;
    uint64_t signals_ = 0;
};

}  // namespace Torka::Containers
