// FakeGuest.h: guest memory and the driver side of split virtqueues, played
// by a test, so the device can be exercised without a VM.
#pragma once
#include "GuestMemory.h"
#include "Virtqueue.h"
#include "VsockPacket.h"

#include <endian.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Torka::Containers::Testing {

// A block of "guest RAM" with distinct guest-physical and QEMU-user bases, so
// that a mix-up of the two translations shows.
class FakeMemory {
public:
    static constexpr uint64_t kGuestBase = 0x40000000;
    static constexpr uint64_t kUserBase = 0x7f0000000000;

    // Backed by a memfd, like QEMU's guest RAM, so that it can be handed to
    // a vhost-user back-end too.
    explicit FakeMemory(size_t size = 16 << 20) : size_(size) {
        fd_ = memfd_create("fake-guest-ram", MFD_CLOEXEC);
        if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size)) < 0)
            throw std::bad_alloc();
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        bytes_ = static_cast<uint8_t*>(p);
        memory.set_regions({MemoryRegion{kGuestBase, size, kUserBase, bytes_}});
    }
    ~FakeMemory() {
        munmap(bytes_, size_);
        close(fd_);
    }
    FakeMemory(const FakeMemory&) = delete;
    FakeMemory& operator=(const FakeMemory&) = delete;

    // A fresh stretch of `len` bytes; returns its guest address.
    uint64_t alloc(size_t len, size_t align = 16) {
        next_ = (next_ + align - 1) / align * align;
        uint64_t gpa = kGuestBase + next_;
        next_ += len;
        if (next_ > size_)
            throw std::bad_alloc();
        return gpa;
    }
    uint8_t* at(uint64_t gpa) { return bytes_ + (gpa - kGuestBase); }
    uint64_t user(uint64_t gpa) const { return gpa - kGuestBase + kUserBase; }
    int fd() const { return fd_; }
    size_t size() const { return size_; }

    GuestMemory memory;

private:
    size_t size_;
    int fd_ = -1;
    uint8_t* bytes_ = nullptr;
    size_t next_ = 0;
};

// The driver's view of one split ring in FakeMemory.
class DriverRing {
public:
    static constexpr uint16_t kNext = 1, kWrite = 2, kIndirect = 4;

    DriverRing(FakeMemory& mem, uint16_t size) : mem_(mem), size_(size) {
        desc_ = mem.alloc(16u * size, 16);
        avail_ = mem.alloc(6u + 2u * size, 2);
        used_ = mem.alloc(6u + 8u * size, 4);
    }

    void configure(Virtqueue& queue) const {
        queue.set_size(size_);
        queue.set_addresses(mem_.user(desc_), mem_.user(avail_), mem_.user(used_));
        queue.set_base(0);
    }

    uint16_t size() const { return size_; }
    uint64_t desc_table() const { return desc_; }
    uint64_t avail_ring() const { return avail_; }
    uint64_t used_ring() const { return used_; }

    void set_desc(uint16_t i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) {
        write_desc(mem_.at(desc_ + 16ull * i), addr, len, flags, next);
    }
    static void write_desc(uint8_t* p, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) {
        uint64_t a = htole64(addr);
        uint32_t l = htole32(len);
        uint16_t f = htole16(flags), n = htole16(next);
        std::memcpy(p, &a, 8);
        std::memcpy(p + 8, &l, 4);
        std::memcpy(p + 12, &f, 2);
        std::memcpy(p + 14, &n, 2);
    }

    // Makes the chain at `head` available.
    void publish(uint16_t head) {
        uint16_t idx = load(avail_ + 2);
        store(avail_ + 4 + 2 * (idx % size_), head);
        std::atomic_thread_fence(std::memory_order_release);
        store(avail_ + 2, static_cast<uint16_t>(idx + 1));
    }
    void set_avail_idx(uint16_t idx) { store(avail_ + 2, idx); }
    void set_avail_flags(uint16_t flags) { store(avail_, flags); }
    void set_used_event(uint16_t v) { store(avail_ + 4 + 2 * size_, v); }
    uint16_t avail_event() { return load(used_ + 4 + 8 * size_); }

    uint16_t used_idx() { return load(used_ + 2); }
    struct Used {
        uint32_t id, len;
    };
    Used used(uint16_t i) {
        uint8_t* p = mem_.at(used_ + 4 + 8 * (i % size_));
        uint32_t id, len;
        std::memcpy(&id, p, 4);
        std::memcpy(&len, p + 4, 4);
        return {le32toh(id), le32toh(len)};
    }

private:
    uint16_t load(uint64_t gpa) {
        uint16_t v;
        std::memcpy(&v, mem_.at(gpa), 2);
        return le16toh(v);
    }
    void store(uint64_t gpa, uint16_t v) {
        v = htole16(v);
        std::memcpy(mem_.at(gpa), &v, 2);
    }

    FakeMemory& mem_;
    uint16_t size_;
    uint64_t desc_, avail_, used_;
};

// A vsock driver over an rx and a tx ring, shaped like Linux's: receive
// buffers are a 44-byte header descriptor plus a data descriptor, transmitted
// packets a header descriptor plus (for RW) a payload descriptor.
class FakeGuest {
public:
    struct Packet {
        VsockHeader header;
        std::string payload;
    };

    explicit FakeGuest(uint64_t cid, uint16_t queue_size = 128, uint32_t rx_buffer = 4096)
        : cid_(cid), rx_ring(mem, queue_size), tx_ring(mem, queue_size), rx_buffer_(rx_buffer) {
        rx_ring.configure(rx);
        tx_ring.configure(tx);
        rx.start(mem.memory);
        tx.start(mem.memory);
        // Two descriptors per buffer: the pair (i, i + 1) for even i, with
        // its own memory area.
        for (uint16_t i = 0; i < queue_size; ++i) {
            rx_area_.push_back(mem.alloc(Vsock::kHeaderSize + rx_buffer_, 64));
            tx_area_.push_back(mem.alloc(Vsock::kHeaderSize + kMaxTx, 64));
        }
        for (uint16_t i = 0; i + 1 < queue_size; i += 2) {
            rx_free_.push_back(i);
            tx_free_.push_back(i);
        }
    }

    static constexpr uint32_t kMaxTx = 64 * 1024;

    // Gives the device up to `count` more receive buffers.
    int post_rx(int count) {
        int posted = 0;
        while (posted < count && !rx_free_.empty()) {
            uint16_t head = rx_free_.front();
            rx_free_.pop_front();
            uint64_t area = rx_area_[head];
            rx_ring.set_desc(head, area, Vsock::kHeaderSize, DriverRing::kWrite | DriverRing::kNext, head + 1);
            rx_ring.set_desc(head + 1, area + Vsock::kHeaderSize, rx_buffer_, DriverRing::kWrite, 0);
            rx_ring.publish(head);
            ++posted;
        }
        return posted;
    }

    // Queues one packet on the transmit ring (after reclaiming used slots).
    bool send(const VsockHeader& header, std::string_view payload = {}) {
        reclaim_tx();
        if (tx_free_.empty() || payload.size() > kMaxTx)
            return false;
        uint16_t head = tx_free_.front();
        tx_free_.pop_front();
        uint64_t area = tx_area_[head];
        VsockHeader h = header;
        h.len = static_cast<uint32_t>(payload.size());
        encode_header(h, std::span<uint8_t, Vsock::kHeaderSize>(mem.at(area), Vsock::kHeaderSize));
        if (!payload.empty())
            std::memcpy(mem.at(area + Vsock::kHeaderSize), payload.data(), payload.size());
        if (payload.empty()) {
            tx_ring.set_desc(head, area, Vsock::kHeaderSize, 0, 0);
        } else {
            tx_ring.set_desc(head, area, Vsock::kHeaderSize, DriverRing::kNext, head + 1);
            tx_ring.set_desc(head + 1, area + Vsock::kHeaderSize, static_cast<uint32_t>(payload.size()), 0, 0);
        }
        tx_ring.publish(head);
        return true;
    }

    // A header from this guest's port to the host's.
    VsockHeader header(uint16_t op, uint32_t guest_port, uint32_t host_port, uint32_t buf_alloc = 256 * 1024,
                       uint32_t fwd_cnt = 0) const {
        VsockHeader h;
        h.src_cid = cid_;
        h.dst_cid = Vsock::kHostCid;
        h.src_port = guest_port;
        h.dst_port = host_port;
        h.type = Vsock::kTypeStream;
        h.op = op;
        h.buf_alloc = buf_alloc;
        h.fwd_cnt = fwd_cnt;
        return h;
    }

    // Packets the device completed since the last call; their buffers go
    // back to the free list (not re-posted).
    std::vector<Packet> receive() {
        std::vector<Packet> packets;
        uint16_t end = rx_ring.used_idx();
        while (rx_seen_ != end) {
            DriverRing::Used u = rx_ring.used(rx_seen_++);
            uint64_t area = rx_area_[u.id];
            Packet p;
            if (u.len >= Vsock::kHeaderSize) {
                p.header = decode_header(std::span<const uint8_t, Vsock::kHeaderSize>(mem.at(area), Vsock::kHeaderSize));
                size_t n = u.len - Vsock::kHeaderSize;
                p.payload.assign(reinterpret_cast<const char*>(mem.at(area + Vsock::kHeaderSize)), n);
            } else {
                p.header.op = Vsock::kOpInvalid;
            }
            packets.push_back(std::move(p));
            rx_free_.push_back(static_cast<uint16_t>(u.id));
        }
        return packets;
    }

    void reclaim_tx() {
        uint16_t end = tx_ring.used_idx();
        while (tx_seen_ != end) {
            DriverRing::Used u = tx_ring.used(tx_seen_++);
            tx_free_.push_back(static_cast<uint16_t>(u.id));
        }
    }
    size_t tx_in_flight() {
        reclaim_tx();
        return tx_ring.size() / 2 - tx_free_.size();
    }

    uint64_t cid() const { return cid_; }

    FakeMemory mem;
    uint64_t cid_;
    DriverRing rx_ring;
    DriverRing tx_ring;
    Virtqueue rx;
    Virtqueue tx;

private:
    uint32_t rx_buffer_;
    std::vector<uint64_t> rx_area_, tx_area_;
    std::deque<uint16_t> rx_free_, tx_free_;
    uint16_t rx_seen_ = 0, tx_seen_ = 0;
};

}  // namespace Torka::Containers::Testing
