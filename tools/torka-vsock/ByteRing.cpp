// ByteRing.cpp
#include "ByteRing.h"

#include <algorithm>
#include <cstring>

namespace Torka::Containers {

namespace {
constexpr size_t kFirstCapacity = 64 * 1024;
}

// Grows the storage to hold `needed` bytes, copying the old bytes unwrapped to index 0. Example
// with a 200 KiB limit: 70 KiB from empty doubles 64 to 128 KiB; 150 KiB then doubles to 256 KiB
// and is clamped to 200.
bool ByteRing::reserve(size_t needed) {
    if (needed <= capacity_)
        return true;
    // A refusal leaves storage and contents untouched.
    if (needed > limit_)
        return false;
    size_t capacity = std::max(capacity_, kFirstCapacity);
    while (capacity < needed)
        capacity *= 2;
    capacity = std::min(capacity, limit_);   // still >= needed, which is <= limit_
    auto data = std::make_unique<uint8_t[]>(capacity);
    // Unwrap the old contents to the start of the new storage.
    iovec pieces[2];
    // Must read through the old data_, capacity_ and start_ before they are replaced.
    int count = readable(pieces);
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        std::memcpy(data.get() + at, pieces[i].iov_base, pieces[i].iov_len);
        at += pieces[i].iov_len;
    }
    data_ = std::move(data);
    capacity_ = capacity;
    start_ = 0;
    return true;
}

bool ByteRing::write(const void* data, size_t len) {
    iovec piece{const_cast<void*>(data), len};
    return write(&piece, 1, 0, len);
}

bool ByteRing::write(const struct iovec* pieces, size_t count, size_t offset, size_t len) {
    // The room() check keeps size_ + len within limit_, so the sum cannot wrap.
    if (len > room() || !reserve(size_ + len))
        return false;
    for (size_t i = 0; i < count && len > 0; ++i) {
        // Whole pieces inside the offset are skipped.
        if (offset >= pieces[i].iov_len) {
            offset -= pieces[i].iov_len;
            continue;
        }
        const uint8_t* src = static_cast<const uint8_t*>(pieces[i].iov_base) + offset;
        size_t n = std::min(pieces[i].iov_len - offset, len);
        offset = 0;
        len -= n;
        while (n > 0) {
            // Example: capacity 64 KiB, start_ 60 KiB, size_ 2 KiB: a 10 KiB piece lands as 2 KiB
            // at the end of storage, then 8 KiB from index 0.
            size_t end = (start_ + size_) % capacity_;
            size_t chunk = std::min(n, capacity_ - end);
            std::memcpy(data_.get() + end, src, chunk);
            size_ += chunk;
            src += chunk;
            n -= chunk;
        }
    }
    // False when the pieces hold fewer than offset + len bytes.
    return len == 0;
}

int ByteRing::readable(struct iovec out[2]) const {
    if (size_ == 0)
        return 0;
    // The first piece runs from start_ to the end of the data or of the storage, whichever comes
    // first.
    size_t first = std::min(size_, capacity_ - start_);
    out[0] = iovec{data_.get() + start_, first};
    if (first == size_)
        return 1;
    out[1] = iovec{data_.get(), size_ - first};
    return 2;
}

void ByteRing::consume(size_t len) {
    len = std::min(len, size_);
    size_ -= len;
    // An empty ring restarts at 0 and frees its storage, so the next write allocates afresh.
    start_ = size_ == 0 ? 0 : (start_ + len) % capacity_;
    if (size_ == 0) {
        data_.reset();
        capacity_ = 0;
    }
}

}  // namespace Torka::Containers
