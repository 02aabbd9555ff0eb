// GuestMemory.h
#pragma once
#include <sys/uio.h>
#include <cstdint>
#include <vector>

namespace Torka::Containers {

// One stretch of guest RAM visible in this process: `size` bytes that the
// guest sees at `guest_addr`, that QEMU has at `user_addr` in its own address
// space, and that we reach at `host`.
struct MemoryRegion {
    uint64_t guest_addr = 0;
    uint64_t size = 0;
    uint64_t user_addr = 0;
    uint8_t* host = nullptr;
};

// Address translation over the regions QEMU shared with us. Descriptors carry
// guest physical addresses; ring addresses arrive as QEMU's user addresses.
// Every lookup is bounds-checked: an address the guest made up never reaches
// memory outside a region. The mappings themselves are owned elsewhere.
class GuestMemory {
public:
    void set_regions(std::vector<MemoryRegion> regions);
    const std::vector<MemoryRegion>& regions() const { return regions_; }
    bool empty() const { return regions_.empty(); }

    // The host pointer of `len` guest bytes at `addr`, when they lie within
    // one region; nullptr otherwise (also for a length of 0 outside memory).
    uint8_t* guest_to_host(uint64_t addr, uint64_t len) const;

    // The same for a QEMU user address (ring addresses).
    uint8_t* user_to_host(uint64_t addr, uint64_t len) const;

    // Appends the pieces of [addr, addr + len) to `out`, split where the range
    // crosses from one region into the next. False when any byte is outside
    // guest memory (then `out` may hold some of the pieces). A length of 0
    // appends nothing and is true.
    bool guest_to_iovecs(uint64_t addr, uint64_t len, std::vector<iovec>& out) const;

private:
    const MemoryRegion* find_guest(uint64_t addr) const;

    std::vector<MemoryRegion> regions_;
    mutable size_t last_hit_ = 0;   // most lookups hit the region of the previous one
};

}  // namespace Torka::Containers
