#pragma once

#include "capture/SysCalls.h"

#include <cstddef>
#include <sys/mman.h>
#include <utility>

namespace korvane {

// Owns one memory mapping of a driver buffer and unmaps it through the
// system-call table. Move-only; empty when the mapping failed or was never
// made, so a failed mmap() leaves nothing to unmap.
class MappedBuffer
{
public:
    MappedBuffer() = default;
    // Maps `length` bytes of `fd` at `offset` for reading and writing,
    // shared with the driver. isValid() tells whether it worked; errno is
    // that of mmap() when it did not.
    static MappedBuffer map(int fd, size_t length, off_t offset)
    {
        void* start = sys().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        return start == MAP_FAILED ? MappedBuffer() : MappedBuffer(start, length);
    }
    ~MappedBuffer() { reset(); }

    MappedBuffer(MappedBuffer&& other) noexcept
        : start_(std::exchange(other.start_, nullptr))
        , length_(std::exchange(other.length_, 0))
    { }
    MappedBuffer& operator=(MappedBuffer&& other) noexcept
    {
        if (this != &other) {
            reset();
            start_ = std::exchange(other.start_, nullptr);
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    const void* data() const { return start_; }
    size_t length() const { return length_; }
    bool isValid() const { return start_ != nullptr; }

    void reset()
    {
        if (start_)
            sys().munmap(start_, length_);
        start_ = nullptr;
        length_ = 0;
    }

private:
    MappedBuffer(void* start, size_t length)
        : start_(start)
        , length_(length)
    { }

    void* start_ = nullptr;
    size_t length_ = 0;
};

} // namespace korvane
