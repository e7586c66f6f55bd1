/*
 * Keeps the system-call table behind one atomic pointer; sys() loads it anew each time, so a swap
 * takes effect even between two retries in xioctl().
 */
#include "capture/SysCalls.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvane {
namespace {

int realOpen(const char* path, int flags)
{
    return ::open(path, flags | O_CLOEXEC);
}
int realClose(int fd)
{
    return ::close(fd);
}
int realIoctl(int fd, unsigned long request, void* arg)
{
    return ::ioctl(fd, request, arg);
}

const SysCalls kReal {realOpen, realClose, realIoctl, ::mmap, ::munmap, ::select};

std::atomic<const SysCalls*> g_table {&kReal};

} // namespace

const SysCalls& realSysCalls()
{
    return kReal;
}

const SysCalls& sys()
{
    return *g_table.load(std::memory_order_acquire);
}

void setSysCalls(const SysCalls* table)
{
    // Pairs with the acquire load in sys(): a thread that sees the new pointer also sees the table
    // contents written before it.
    g_table.store(table ? table : &kReal, std::memory_order_release);
}

int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = sys().ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

} // namespace korvane
