// Virtqueue.cpp
#include "Virtqueue.h"

#include <endian.h>
#include <unistd.h>
#include <atomic>
#include <cstring>

namespace Torka::Containers {

namespace {

// Split ring layout: descriptor table entries of 16 bytes; the available ring
// is flags, idx, ring[size], used_event; the used ring is flags, idx,
// ring[size] of {id, len}, avail_event. All little-endian.
constexpr uint16_t kDescNext = 1;
constexpr uint16_t kDescWrite = 2;
constexpr uint16_t kDescIndirect = 4;
constexpr uint16_t kAvailNoInterrupt = 1;

uint16_t load16(const uint8_t* p) {
    uint16_t v = std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(p)))
                     .load(std::memory_order_relaxed);
    return le16toh(v);
}

void store16(uint8_t* p, uint16_t v) {
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(p)).store(htole16(v), std::memory_order_relaxed);
}

void store32(uint8_t* p, uint32_t v) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(htole32(v), std::memory_order_relaxed);
}

// True when an interrupt is due: the driver's used_event lies in the range of
// used entries published since the last interrupt.
bool need_event(uint16_t event, uint16_t new_idx, uint16_t old_idx) {
    return static_cast<uint16_t>(new_idx - event - 1) < static_cast<uint16_t>(new_idx - old_idx);
}

}  // namespace

struct Virtqueue::Desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

void DescriptorChain::clear() {
    readable.clear();
    writable.clear();
    readable_len = 0;
    writable_len = 0;
}

size_t copy_from_iovecs(const std::vector<iovec>& pieces, size_t offset, void* out, size_t len) {
    auto* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    for (const iovec& piece : pieces) {
        if (done == len)
            break;
        if (offset >= piece.iov_len) {
            offset -= piece.iov_len;
            continue;
        }
        size_t n = piece.iov_len - offset;
        if (n > len - done)
            n = len - done;
        std::memcpy(dst + done, static_cast<uint8_t*>(piece.iov_base) + offset, n);
        done += n;
        offset = 0;
    }
    return done;
}

size_t copy_to_iovecs(const std::vector<iovec>& pieces, size_t offset, const void* in, size_t len) {
    const auto* src = static_cast<const uint8_t*>(in);
    size_t done = 0;
    for (const iovec& piece : pieces) {
        if (done == len)
            break;
        if (offset >= piece.iov_len) {
            offset -= piece.iov_len;
            continue;
        }
        size_t n = piece.iov_len - offset;
        if (n > len - done)
            n = len - done;
        std::memcpy(static_cast<uint8_t*>(piece.iov_base) + offset, src + done, n);
        done += n;
        offset = 0;
    }
    return done;
}

size_t slice_iovecs(const std::vector<iovec>& pieces, size_t offset, size_t len, std::vector<iovec>& out) {
    out.clear();
    size_t done = 0;
    for (const iovec& piece : pieces) {
        if (done == len)
            break;
        if (offset >= piece.iov_len) {
            offset -= piece.iov_len;
            continue;
        }
        size_t n = piece.iov_len - offset;
        if (n > len - done)
            n = len - done;
        out.push_back(iovec{static_cast<uint8_t*>(piece.iov_base) + offset, n});
        done += n;
        offset = 0;
    }
    return done;
}

void Virtqueue::set_addresses(uint64_t desc, uint64_t avail, uint64_t used) {
    desc_addr_ = desc;
    avail_addr_ = avail;
    used_addr_ = used;
}

bool Virtqueue::start(const GuestMemory& memory) {
    stop();
    if (size_ == 0 || size_ > kMaxSize || (size_ & (size_ - 1)) != 0)
        return false;
    if (desc_addr_ % 16 != 0 || avail_addr_ % 2 != 0 || used_addr_ % 4 != 0)
        return false;
    uint8_t* desc = memory.user_to_host(desc_addr_, 16ull * size_);
    uint8_t* avail = memory.user_to_host(avail_addr_, 6ull + 2ull * size_);
    uint8_t* used = memory.user_to_host(used_addr_, 6ull + 8ull * size_);
    if (!desc || !avail || !used)
        return false;
    // Host pointers keep the guest's alignment only if the regions are mapped
    // at page offsets that preserve it; atomic access needs it.
    if (reinterpret_cast<uintptr_t>(avail) % 2 != 0 || reinterpret_cast<uintptr_t>(used) % 4 != 0)
        return false;
    memory_ = &memory;
    desc_ = desc;
    avail_ = avail;
    used_ = used;
    return true;
}

void Virtqueue::stop() {
    desc_ = avail_ = used_ = nullptr;
    memory_ = nullptr;
}

bool Virtqueue::has_available() const {
    if (!started())
        return false;
    return load16(avail_ + 2) != last_avail_;
}

bool Virtqueue::read_desc(const uint8_t* table, uint32_t index, Desc& out) const {
    const uint8_t* p = table + 16ull * index;
    uint64_t addr;
    uint32_t len;
    uint16_t flags, next;
    std::memcpy(&addr, p, 8);
    std::memcpy(&len, p + 8, 4);
    std::memcpy(&flags, p + 12, 2);
    std::memcpy(&next, p + 14, 2);
    out.addr = le64toh(addr);
    out.len = le32toh(len);
    out.flags = le16toh(flags);
    out.next = le16toh(next);
    return true;
}

bool Virtqueue::add_pieces(uint64_t addr, uint32_t len, bool writable, DescriptorChain& chain) const {
    std::vector<iovec>& list = writable ? chain.writable : chain.readable;
    if (!memory_->guest_to_iovecs(addr, len, list))
        return false;
    if (chain.readable.size() + chain.writable.size() > kMaxPieces)
        return false;
    (writable ? chain.writable_len : chain.readable_len) += len;
    return true;
}

Virtqueue::Pop Virtqueue::pop(DescriptorChain& chain) {
    if (!started())
        return Pop::EMPTY;
    uint16_t avail_idx = load16(avail_ + 2);
    if (avail_idx == last_avail_)
        return Pop::EMPTY;
    if (static_cast<uint16_t>(avail_idx - last_avail_) > size_)
        return Pop::BROKEN;
    // The entries and descriptors the index covers were written before it.
    std::atomic_thread_fence(std::memory_order_acquire);

    uint16_t head = load16(avail_ + 4 + 2 * (last_avail_ % size_));
    ++last_avail_;
    if (head >= size_)
        return Pop::BROKEN;

    chain.clear();
    chain.head = head;

    const uint8_t* table = desc_;
    uint32_t table_size = size_;
    uint32_t index = head;
    uint32_t seen = 0;
    bool in_indirect = false;
    bool ok = true;
    for (;;) {
        // A chain longer than its table has a loop in it.
        if (++seen > table_size) {
            ok = false;
            break;
        }
        Desc d;
        read_desc(table, index, d);
        if (d.flags & kDescIndirect) {
            // An indirect descriptor ends the direct chain (it may not have a
            // next) and its table may not point to another table.
            if (!indirect_ || in_indirect || (d.flags & kDescNext) || d.len == 0 || d.len % 16 != 0 ||
                d.len / 16 > kMaxSize) {
                ok = false;
                break;
            }
            const uint8_t* indirect = memory_->guest_to_host(d.addr, d.len);
            if (!indirect) {
                ok = false;
                break;
            }
            table = indirect;
            table_size = d.len / 16;
            index = 0;
            seen = 0;
            in_indirect = true;
            continue;
        }
        bool writable = (d.flags & kDescWrite) != 0;
        // Device-readable pieces come first; a readable one after a writable
        // one is a driver bug.
        if (!writable && !chain.writable.empty()) {
            ok = false;
            break;
        }
        if (!add_pieces(d.addr, d.len, writable, chain)) {
            ok = false;
            break;
        }
        if (!(d.flags & kDescNext))
            break;
        index = d.next;
        if (index >= table_size) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        chain.clear();
        push(head, 0);
        return Pop::BAD_CHAIN;
    }
    return Pop::CHAIN;
}

void Virtqueue::push(uint16_t head, uint32_t written) {
    if (!started())
        return;
    uint8_t* elem = used_ + 4 + 8 * (used_idx_ % size_);
    store32(elem, head);
    store32(elem + 4, written);
    ++used_idx_;
    // The entry must be visible before the index that publishes it.
    std::atomic_thread_fence(std::memory_order_release);
    store16(used_ + 2, used_idx_);
    pending_signal_ = true;
}

bool Virtqueue::flush() {
    if (!started() || !pending_signal_)
        return false;
    pending_signal_ = false;
    // Our used index store must be ordered before we read the driver's hint,
    // or we could miss an interrupt it is about to ask for.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool due;
    if (event_idx_) {
        uint16_t used_event = load16(avail_ + 4 + 2 * size_);
        due = need_event(used_event, used_idx_, signalled_used_);
    } else {
        due = (load16(avail_) & kAvailNoInterrupt) == 0;
    }
    signalled_used_ = used_idx_;
    if (due)
        signal();
    return due;
}

void Virtqueue::signal() {
    ++signals_;
    if (call_fd_ < 0)
        return;
    uint64_t one = 1;
    ssize_t n = write(call_fd_, &one, sizeof one);
    (void)n;   // a full eventfd counter already means "interrupt pending"
}

void Virtqueue::enable_kicks() {
    if (!started())
        return;
    if (event_idx_)
        store16(used_ + 4 + 8 * size_, last_avail_);
    // We never set VRING_USED_F_NO_NOTIFY, so without EVENT_IDX the driver
    // always kicks. The fence orders the store before the caller's re-check.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace Torka::Containers
