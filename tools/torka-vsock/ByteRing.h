// ByteRing.h
#pragma once
#include <sys/uio.h>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Torka::Containers {

// A circular byte buffer of bounded capacity that grows on demand (doubling,
// from 64 KiB) up to `limit`. Data goes in with write() and out through the
// two pieces of readable() into a writev(), then consume(). Storage is freed
// again once the buffer drains, so an idle connection holds nothing.
class ByteRing {
public:
    explicit ByteRing(size_t limit) : limit_(limit) {}

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t room() const { return limit_ - size_; }

    // Appends all of `len` bytes; false (nothing appended) when they do not fit.
    bool write(const void* data, size_t len);
    // The same from scattered pieces, skipping the first `offset` bytes.
    bool write(const struct iovec* pieces, size_t count, size_t offset, size_t len);

    // Up to two pieces that hold the buffered bytes in order; returns the count.
    int readable(struct iovec out[2]) const;
    void consume(size_t len);

private:
    bool reserve(size_t needed);

    size_t limit_;
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t size_ = 0;
};

}  // namespace Torka::Containers
