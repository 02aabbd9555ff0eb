// GuestMemory.cpp
#include "GuestMemory.h"

#include <utility>

namespace Torka::Containers {

// Resetting the cached index makes the first lookup over a new table start at region 0, not at a
// slot remembered from the old table.
void GuestMemory::set_regions(std::vector<MemoryRegion> regions) {
    regions_ = std::move(regions);
    last_hit_ = 0;
}

const MemoryRegion* GuestMemory::find_guest(uint64_t addr) const {
    if (last_hit_ < regions_.size()) {
        const MemoryRegion& r = regions_[last_hit_];
        // Testing addr - guest_addr < size, not addr < guest_addr + size, cannot overflow for a
        // region at the top of the address space. For example, guest_addr 0x1000 with size 0x2000
        // accepts 0x1000 through 0x2fff.
        if (addr >= r.guest_addr && addr - r.guest_addr < r.size)
            return &r;
    }
    for (size_t i = 0; i < regions_.size(); ++i) {
        const MemoryRegion& r = regions_[i];
        if (addr >= r.guest_addr && addr - r.guest_addr < r.size) {
            last_hit_ = i;
            return &r;
        }
    }
    return nullptr;
}

uint8_t* GuestMemory::guest_to_host(uint64_t addr, uint64_t len) const {
    const MemoryRegion* r = find_guest(addr);
    if (!r)
        return nullptr;
    uint64_t offset = addr - r->guest_addr;
    // find_guest guarantees offset < size, so size - offset cannot underflow. A length of 0 always
    // passes.
    if (len > r->size - offset)
        return nullptr;
    return r->host + offset;
}

uint8_t* GuestMemory::user_to_host(uint64_t addr, uint64_t len) const {
    for (const MemoryRegion& r : regions_) {
        if (addr >= r.user_addr && addr - r.user_addr < r.size) {
            uint64_t offset = addr - r.user_addr;
            if (len > r.size - offset)
                return nullptr;
            return r.host + offset;
        }
    }
    return nullptr;
}

bool GuestMemory::guest_to_iovecs(uint64_t addr, uint64_t len, std::vector<iovec>& out) const {
    while (len > 0) {
        const MemoryRegion* r = find_guest(addr);
        if (!r)
            return false;
        uint64_t offset = addr - r->guest_addr;
        // A piece is what is left of this region from addr, clipped to len. For example, with a
        // region at 0x0 of size 0x1000, addr 0xff0 and len 0x20 give 0x10 bytes here. The next
        // lookup at 0x1000 must then find a region starting exactly there.
        uint64_t piece = r->size - offset;
        if (piece > len)
            piece = len;
        out.push_back(iovec{r->host + offset, static_cast<size_t>(piece)});
        len -= piece;
        // The wrap check matters only when bytes remain to be looked up past this piece.
        if (len > 0 && addr + piece < addr)
            return false;   // the range would wrap around the address space
        addr += piece;
    }
    return true;
}

}  // namespace Torka::Containers
