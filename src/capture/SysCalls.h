#pragma once

#include <cstddef>
#include <sys/select.h>
#include <sys/types.h>

// The handful of system calls through which the program talks to V4L2 nodes.
// Production code always goes through sys(); tests install a table of their
// own (a fake driver) at this boundary. The cost is one indirect call per
// system call, nothing per byte.
namespace korvane {

struct SysCalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*select)(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout);
};

// What sys() holds unless a test installs its own: the kernel's calls, open
// with O_CLOEXEC added. A fake driver passes on to it what it does not model.
const SysCalls& realSysCalls();

// The table in force. Never null.
const SysCalls& sys();

// Installs a table (nullptr restores the real one). Meant for tests; the
// table must outlive every thread that may still call through it.
void setSysCalls(const SysCalls* table);

// ioctl() repeated while the kernel interrupts it (EINTR). Returns the final
// result; errno is that of the last attempt.
int xioctl(int fd, unsigned long request, void* arg);

} // namespace korvane
