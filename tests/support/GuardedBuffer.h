#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane::test {

// Bytes placed so that they end exactly where an inaccessible page begins:
// a read or write one byte past the end faults even without a sanitizer.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(size_t size)
        : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        dataPages_ = (size + page - 1) / page * page;
        mapLength_ = dataPages_ + page;
        void* map = ::mmap(nullptr, mapLength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            qFatal("mmap failed");
        map_ = static_cast<uint8_t*>(map);
        if (::mprotect(map_ + dataPages_, page, PROT_NONE) != 0)
            qFatal("mprotect failed");
    }
    // A copy of content.
    explicit GuardedBuffer(const QByteArray& content)
        : GuardedBuffer(static_cast<size_t>(content.size()))
    {
        if (size_ > 0)
            std::memcpy(data(), content.constData(), size_);
    }
    ~GuardedBuffer() { ::munmap(map_, mapLength_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* data() { return map_ + dataPages_ - size_; }
    const uint8_t* data() const { return map_ + dataPages_ - size_; }
    size_t size() const { return size_; }

private:
    uint8_t* map_ = nullptr;
    size_t size_;
    size_t dataPages_ = 0;
    size_t mapLength_ = 0;
};

} // namespace korvane::test
