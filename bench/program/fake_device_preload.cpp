// A V4L2 capture device in user space for a real, unmodified program:
// preloaded (LD_PRELOAD), it answers open/close/ioctl/mmap/munmap for one
// device path and passes everything else on to the C library. The device
// serves the frames of a frame file (Motion-JPEG, YUYV or NV12, at the
// file's size) on its own clock, whether or not the program keeps up,
// through memory-mapped buffers as a real driver does: a frame goes into a
// buffer the program has queued, or is dropped when there is none. The
// descriptor handed out is an eventfd that is readable while filled buffers
// wait, so select() and poll() work unchanged.
//
// Environment: KORVANE_BENCH_DEVICE (the path, e.g. /dev/video0),
// KORVANE_BENCH_FRAMES (frame file), KORVANE_BENCH_FPS (frame rate, 60 if
// not given), KORVANE_BENCH_RECORD (file shared with the benchmark driver,
// see BenchFrames.h), KORVANE_BENCH_CARD and KORVANE_BENCH_BUS_INFO (what
// VIDIOC_QUERYCAP states as card and bus_info, if given).

#include "BenchFrames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvane::bench;

namespace {

// Finds the definition of the name that comes after this library in the dynamic linker's search
// order. A plain call to open, close, mmap or munmap in this file would land in the replacements
// at its end. The cast is unchecked, so F has to match the C library's signature.
template<typename F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);

// Uses the same clock that run() sleeps on, so deadlines, buffer timestamps and the record's
// available times can be compared directly.
int64_t nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Frames {
    uint32_t fourcc = 0;
    uint32_t width = 1920, height = 1080;
    std::vector<std::vector<unsigned char>> data;
    // Byte count of the biggest frame read; sizeImage() sizes the Motion-JPEG buffers from it.
    size_t largest = 0;
};

// Declared ahead of its definition because loading the frames also reports their size to the
// record.
SharedRecord* record();

// The file is read once, on the first call from any thread; later calls return the same constant
// object, so run() can keep a reference to it without a lock.
const Frames& frames()
{
    static const Frames loaded = [] {
        Frames f;
        const char* path = std::getenv("KORVANE_BENCH_FRAMES");
        FILE* file = path ? std::fopen(path, "rb") : nullptr;
        FrameFileHeader header {};
        // After a failure here the fourcc stays 0 and no frame is held. sizeImage() is then 0, a
        // length that cannot be mapped, so a VIDIOC_REQBUFS that asks for buffers ends in ENOMEM.
        if (!file || std::fread(&header, sizeof header, 1, file) != 1 || std::memcmp(header.magic, "KVFR", 4) != 0) {
            std::fprintf(stderr, "fake device: no frame file (KORVANE_BENCH_FRAMES)\n");
            if (file)
                std::fclose(file);
            return f;
        }
        f.fourcc = header.fourcc;
        f.width = header.width;
        f.height = header.height;
        for (uint32_t i = 0; i < header.count; ++i) {
            uint32_t size = 0;
            // A file that ends early stops the loop, and the frames read whole up to then are
            // kept.
            if (std::fread(&size, sizeof size, 1, file) != 1)
                break;
            std::vector<unsigned char> bytes(size);
            if (std::fread(bytes.data(), 1, size, file) != size)
                break;
            // Has to come before the move below, which takes the bytes away.
            f.largest = std::max(f.largest, bytes.size());
            f.data.push_back(std::move(bytes));
        }
        std::fclose(file);
        if (SharedRecord* shared = record()) {
            uint64_t bytes = 0;
            for (const auto& d : f.data)
                bytes += d.size();
            // Uncompressed frames are stamped in a copy of their own.
            shared->storeBytes.store(f.fourcc == V4L2_PIX_FMT_MJPEG ? bytes : 2 * bytes);
        }
        return f;
    }();
    return loaded;
}

// A missing, non-numeric, zero or negative setting gives 60, so the division by the rate in run()
// cannot be by zero.
uint32_t fps()
{
    static const uint32_t rate = [] {
        const char* given = std::getenv("KORVANE_BENCH_FPS");
        const int n = given ? std::atoi(given) : 0;
        return n > 0 ? uint32_t(n) : 60u;
    }();
    return rate;
}

uint32_t width()
{
    return frames().width;
}

uint32_t height()
{
    return frames().height;
}

// Maps the driver's file once and gives null when the variable is unset or the file cannot be
// opened or mapped, so callers test the result. There is no O_CREAT: the file must already exist,
// and be at least as large as SharedRecord, because touching pages past its end raises SIGBUS.
SharedRecord* record()
{
    static SharedRecord* shared = []() -> SharedRecord* {
        const char* path = std::getenv("KORVANE_BENCH_RECORD");
        if (!path)
            return nullptr;
        const int fd = real<OpenFn>("open")(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        void* p = real<MmapFn>("mmap")(nullptr, sizeof(SharedRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after its descriptor is closed.
        real<CloseFn>("close")(fd);
        return p == MAP_FAILED ? nullptr : static_cast<SharedRecord*>(p);
    }();
    return shared;
}

bool isYuyv()
{
    return frames().fourcc == V4L2_PIX_FMT_YUYV;
}

bool isNv12()
{
    return frames().fourcc == V4L2_PIX_FMT_NV12;
}

// Frames without coding: the device stamps the marker into them.
bool isRaw()
{
    return isYuyv() || isNv12();
}

const char* formatName()
{
    return isYuyv() ? "YUYV" : isNv12() ? "NV12" : "MJPG";
}

// Zero for Motion-JPEG, whose lines have no fixed length. For NV12 it is the luma line: a 1920
// wide frame gives 1920, against 3840 for YUYV.
uint32_t bytesPerLine()
{
    return isYuyv() ? width() * 2 : isNv12() ? width() : 0;
}

// Also the length of each buffer. 1920x1080 needs 4147200 bytes as YUYV and 3110400 as NV12. Coded
// frames vary, so the largest is rounded up to a multiple of 4096: 500000 bytes become 503808.
uint32_t sizeImage()
{
    if (isYuyv())
        return width() * height() * 2;
    if (isNv12())
        return width() * height() * 3 / 2;
    return uint32_t((frames().largest + 4095) & ~size_t(4095));
}

// Pool of marker values: one per coded frame; raw frames are stamped.
uint32_t pool()
{
    // 240 values fit the marker's 8 bits. The lower bound of 1 keeps the modulo in run() from
    // dividing by zero when there is no coded frame.
    return isRaw() ? 240u : uint32_t(std::max<size_t>(frames().data.size(), 1));
}

// The marker of raw frame `value` written into its cells (Y 235 or 16,
// neutral chroma).
void stampRaw(unsigned char* frame, unsigned value)
{
    const MarkerLayout m {int(width())};
    const size_t w = width();
    for (int row = 0; row < 2; ++row)
        for (int bit = 0; bit < kMarkerBits; ++bit) {
            // Each cell is painted whichever value its bit has, so one frame can be stamped again
            // and again without clearing the old marker first.
            const unsigned char luma = cellIsSet(value, row, bit) ? 235 : 16;
            // At 1920 wide, bit 1 of row 0 starts at x 192, y 64 with a side of 112; at 3840 wide
            // the three numbers double.
            const size_t x0 = size_t(m.cellX(bit)), y0 = size_t(m.cellY(row)), side = size_t(m.cell());
            for (size_t y = y0; y < y0 + side; ++y) {
                if (isYuyv()) {
                    // YUYV alternates luma and chroma bytes, two per pixel. U and V both get 128,
                    // so it does not matter which of them a pixel carries.
                    unsigned char* p = frame + (y * w + x0) * 2;
                    for (size_t x = 0; x < side; ++x, p += 2) {
                        p[0] = luma;
                        p[1] = 128;
                    }
                } else {
                    std::memset(frame + y * w + x0, luma, side);
                    // NV12 has one chroma row for two luma rows, placed after the whole luma
                    // plane, so even rows suffice: luma row 64 maps to chroma row 32. A row of
                    // interleaved U and V is also w bytes long, which is why x0 and side apply
                    // unchanged.
                    if (y % 2 == 0)
                        std::memset(frame + w * height() + y / 2 * w + x0, 128, side);
                }
            }
        }
}

// VIDIOC_QBUF takes a buffer from Idle to Queued, run() from Queued to Done, and VIDIOC_DQBUF back
// to Idle. Stopping the stream returns all of them to Idle.
enum class State { Idle, Queued, Done };

struct Buffer {
    void* memory = nullptr;
    size_t length = 0;
    State state = State::Idle;
    uint32_t bytesused = 0;
    // The frame's number on the device's clock, dropped frames included, so a gap tells the
    // program how many it missed.
    uint32_t sequence = 0;
    timeval timestamp {};
    // How many of the program's mmap calls on this buffer are still open; freeBuffers() leaves the
    // memory in place while it is above zero.
    int mappings = 0;
};

// One per open of the device path. The clock thread and the program's ioctl calls meet in the two
// index lists, which are changed under lock; streaming is atomic because run() checks it without
// the lock.
struct Device {
    int fd = -1;
    bool blocking = false;
    std::mutex lock;
    std::vector<Buffer> buffers;
    // Indexes into buffers, both first in, first out. While run() is filling a buffer its index is
    // in neither list.
    std::deque<uint32_t> queued, done;
    std::thread clock;
    std::atomic<bool> streaming {false};
};

std::mutex g_lock;
std::map<int, Device*> g_devices;

// The pointer is used after g_lock is released and is valid until close() deletes the device.
Device* find(int fd)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_devices.find(fd);
    return it == g_devices.end() ? nullptr : it->second;
}

// Compares the text exactly, so another spelling of the same device, such as a symbolic link, goes
// to the C library. The variable is read once, at the first open.
bool isOurPath(const char* path)
{
    static const char* device = std::getenv("KORVANE_BENCH_DEVICE");
    return device && path && std::strcmp(path, device) == 0;
}

int openDevice(int flags)
{
    // In semaphore mode a read takes one off the count, so the count can stand for the number of
    // filled buffers. The eventfd is non-blocking even for a blocking open: VIDIOC_DQBUF does the
    // waiting itself, and stopStreaming() relies on read failing once the count is zero.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
    if (fd < 0)
        return -1;
    auto* dev = new Device;
    dev->fd = fd;
    dev->blocking = !(flags & O_NONBLOCK);
    std::lock_guard<std::mutex> guard(g_lock);
    g_devices[fd] = dev;
    return fd;
}

// The device's clock: one frame every 1/fps s, on time whatever the reader does.
void run(Device* dev)
{
    pthread_setname_np(pthread_self(), "fakedev");
    SharedRecord* shared = record();
    const Frames& f = frames();
    const uint32_t markers = pool();
    if (shared) {
        shared->pool.store(markers);
        shared->streaming.store(1);
    }
    std::vector<unsigned char> raw;
    // The loaded frames are constant, so stamping needs a copy of its own.
    if (isRaw() && !f.data.empty())
        raw = f.data[0];
    const uint64_t rate = fps();
    const int64_t start = nowNs();
    for (uint64_t n = 0; dev->streaming.load(); ++n) {
        // Counted from the start and not from the previous frame, so rounding does not add up: at
        // 60 fps frame 1 is due after 16666666 ns and frame 60 after exactly 1000000000.
        const int64_t due = start + int64_t(n * 1000000000ull / rate);
        const timespec at {time_t(due / 1000000000), long(due % 1000000000)};
        // The deadline is absolute, so a sleep cut short by a signal resumes towards the same
        // instant, and one already past returns at once.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) { }
        // The stream may have been stopped during the sleep; no further frame is delivered then.
        if (!dev->streaming.load())
            break;
        uint32_t index;
        {
            std::lock_guard<std::mutex> guard(dev->lock);
            if (dev->queued.empty()) {
                if (shared) {
                    // Counted before due moves on, so a reader that sees the new due also sees
                    // this drop.
                    shared->dropped.fetch_add(1);
                    shared->due.store(n + 1);
                }
                continue;
            }
            index = dev->queued.front();
            dev->queued.pop_front();
        }
        // The copy runs without the lock so that the program's ioctl calls are not held up. The
        // buffer is still marked Queued, which makes VIDIOC_QBUF refuse it, and it is in no list,
        // so VIDIOC_DQBUF cannot hand it out half filled.
        Buffer& buf = dev->buffers[index];
        const unsigned marker = unsigned(n % markers);
        uint32_t used = 0;
        if (isRaw()) {
            stampRaw(raw.data(), marker);
            used = uint32_t(std::min(raw.size(), buf.length));
            std::memcpy(buf.memory, raw.data(), used);
        } else if (!f.data.empty()) {
            const auto& bytes = f.data[marker % f.data.size()];
            used = uint32_t(std::min(bytes.size(), buf.length));
            std::memcpy(buf.memory, bytes.data(), used);
        }
        // Taken after the copy, so it marks when the frame was complete and not when it was due.
        const int64_t ready = nowNs();
        {
            std::lock_guard<std::mutex> guard(dev->lock);
            buf.bytesused = used;
            buf.sequence = uint32_t(n);
            buf.timestamp.tv_sec = ready / 1000000000;
            buf.timestamp.tv_usec = (ready % 1000000000) / 1000;
            buf.state = State::Done;
            dev->done.push_back(index);
            if (shared) {
                // Stored before due is raised, so a reader that sees n + 1 finds the time of frame
                // n. Slots are reused: frame 65536 overwrites frame 0.
                shared->available[n % kRing].store(ready);
                shared->due.store(n + 1);
            }
        }
        // Adds one to the eventfd's count after the index is in done, so whoever reads the count
        // finds an entry waiting.
        const uint64_t one = 1;
        ssize_t written = write(dev->fd, &one, sizeof one);
        (void)written;
    }
    if (shared)
        shared->streaming.store(0);
}

// The flag is cleared and the thread joined before the lists are touched. The lock must not be
// held during the join, because run() takes it; the wait can last until the next frame is due.
// Calling this on a stopped device is harmless.
void stopStreaming(Device* dev)
{
    if (dev->streaming.exchange(false) && dev->clock.joinable())
        dev->clock.join();
    std::lock_guard<std::mutex> guard(dev->lock);
    dev->queued.clear();
    dev->done.clear();
    for (Buffer& b : dev->buffers)
        b.state = State::Idle;
    uint64_t count;
    // Takes off the remaining counts one by one until read fails; otherwise poll() would go on
    // reporting frames that were just discarded.
    while (read(dev->fd, &count, sizeof count) > 0) { }
}

// Call it with the clock thread stopped, since run() holds references into buffers. Memory the
// program still has mapped is left alone, as it may yet be read.
void freeBuffers(Device* dev)
{
    for (Buffer& b : dev->buffers)
        if (b.memory && b.mappings == 0)
            real<MunmapFn>("munmap")(b.memory, b.length);
    dev->buffers.clear();
}

void fillFormat(v4l2_pix_format& pix)
{
    pix.width = width();
    pix.height = height();
    pix.pixelformat = frames().fourcc;
    pix.field = V4L2_FIELD_NONE;
    pix.bytesperline = bytesPerLine();
    pix.sizeimage = sizeImage();
    pix.colorspace = isRaw() ? V4L2_COLORSPACE_SMPTE170M : V4L2_COLORSPACE_JPEG;
}

// The offset is a label for mmap and no real position: buffer 3 gets 0x3000000, which deviceMmap()
// shifts back to 3. An Idle buffer reports 0 bytes used, so the caller must describe a filled one
// before changing its state.
void describe(v4l2_buffer* out, const Buffer& b, uint32_t index)
{
    out->index = index;
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->memory = V4L2_MEMORY_MMAP;
    out->length = uint32_t(b.length);
    out->m.offset = index << 24;
    out->bytesused = b.state == State::Idle ? 0 : b.bytesused;
    out->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC
        | (b.state == State::Queued ? V4L2_BUF_FLAG_QUEUED : 0) | (b.state == State::Done ? V4L2_BUF_FLAG_DONE : 0);
    out->field = V4L2_FIELD_NONE;
    out->timestamp = b.timestamp;
    out->sequence = b.sequence;
}

// Lets a case set errno and return -1 in one expression.
int fail(int err)
{
    errno = err;
    return -1;
}

// The request is compared as 32 bits, the width of the V4L2 codes, so any sign extension into the
// upper half of the caller's long has no effect.
int deviceIoctl(Device* dev, uint32_t request, void* arg)
{
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "korvane-bench");
        if (const char* card = std::getenv("KORVANE_BENCH_CARD"))
            std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", card);
        else
            std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "Bench %ux%u@%u %s", width(), height(),
                fps(), formatName());
        const char* bus = std::getenv("KORVANE_BENCH_BUS_INFO");
        std::snprintf(
            reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "%s", bus ? bus : "platform:korvane-bench");
        cap->version = 0x060100;
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* fmt = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL for index 1 is how an enumerating program learns that the list has ended.
        if (fmt->index != 0 || fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // Saved because the memset below clears the caller's fields too.
        const uint32_t index = fmt->index, type = fmt->type;
        std::memset(fmt, 0, sizeof *fmt);
        fmt->index = index;
        fmt->type = type;
        fmt->pixelformat = frames().fourcc;
        fmt->flags = isRaw() ? 0 : V4L2_FMT_FLAG_COMPRESSED;
        std::snprintf(reinterpret_cast<char*>(fmt->description), sizeof fmt->description, "%s",
            isYuyv()       ? "YUYV 4:2:2"
                : isNv12() ? "Y/UV 4:2:0"
                           : "Motion-JPEG");
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // One format and size only, whatever was asked for: the answer decides.
        std::memset(&fmt->fmt, 0, sizeof fmt->fmt);
        fillFormat(fmt->fmt.pix);
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(arg);
        if (size->index != 0 || size->pixel_format != frames().fourcc)
            return fail(EINVAL);
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete = {width(), height()};
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* ival = static_cast<v4l2_frmivalenum*>(arg);
        if (ival->index != 0 || ival->pixel_format != frames().fourcc || ival->width != width()
            || ival->height != height())
            return fail(EINVAL);
        ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        ival->discrete = {1, fps()};
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* parm = static_cast<v4l2_streamparm*>(arg);
        if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // Whatever interval was asked for is discarded; the answer is the fixed rate, 1/60 s by
        // default.
        std::memset(&parm->parm, 0, sizeof parm->parm);
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = {1, fps()};
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int*>(arg) = 0;
        return 0;
    case VIDIOC_S_INPUT:
        return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);
    case VIDIOC_ENUMINPUT: {
        auto* input = static_cast<v4l2_input*>(arg);
        if (input->index != 0)
            return fail(EINVAL);
        std::memset(input, 0, sizeof *input);
        std::snprintf(reinterpret_cast<char*>(input->name), sizeof input->name, "HDMI");
        input->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (dev->streaming.load())
            return fail(EBUSY);
        freeBuffers(dev);
        // Zero just frees the old buffers. Other requests are held to 2 to 8, so 1 becomes 2 and
        // 20 becomes 8, and the program learns the result from req->count.
        const uint32_t count = req->count == 0 ? 0 : std::clamp<uint32_t>(req->count, 2, 8);
        for (uint32_t i = 0; i < count; ++i) {
            Buffer b;
            b.length = sizeImage();
            b.memory
                = real<MmapFn>("mmap")(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            // The failed buffer is not in the list yet, so freeBuffers() unmaps just the ones made
            // before it.
            if (b.memory == MAP_FAILED) {
                freeBuffers(dev);
                return fail(ENOMEM);
            }
            dev->buffers.push_back(b);
        }
        req->count = count;
        req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        std::lock_guard<std::mutex> guard(dev->lock);
        if (buf->index >= dev->buffers.size() || buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        describe(buf, dev->buffers[buf->index], buf->index);
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        std::lock_guard<std::mutex> guard(dev->lock);
        // Requiring Idle keeps an index from being listed twice, and a filled buffer from being
        // queued again before it is dequeued.
        if (buf->index >= dev->buffers.size() || buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE
            || buf->memory != V4L2_MEMORY_MMAP || dev->buffers[buf->index].state != State::Idle)
            return fail(EINVAL);
        dev->buffers[buf->index].state = State::Queued;
        dev->queued.push_back(buf->index);
        describe(buf, dev->buffers[buf->index], buf->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        uint64_t one = 0;
        // Taking one off the eventfd's count claims one filled buffer. After a wait the read is
        // tried again, because another thread may have claimed it first.
        while (read(dev->fd, &one, sizeof one) != sizeof one) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN || !dev->blocking)
                return fail(errno);
            // With no stream running no frame would arrive to end the wait, so a blocking caller
            // gets an error instead.
            if (!dev->streaming.load())
                return fail(EINVAL);
            pollfd p {dev->fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR)
                return -1;
        }
        std::lock_guard<std::mutex> guard(dev->lock);
        // The stream can be stopped between the read above and this lock, which leaves the list
        // empty.
        if (dev->done.empty())
            return fail(EAGAIN);
        const uint32_t index = dev->done.front();
        dev->done.pop_front();
        Buffer& b = dev->buffers[index];
        // Described while still Done, so that bytesused is reported; the DONE flag is then removed
        // because the buffer now belongs to the program.
        describe(buf, b, index);
        buf->flags &= ~uint32_t(V4L2_BUF_FLAG_DONE);
        b.state = State::Idle;
        return 0;
    }
    case VIDIOC_STREAMON:
        if (dev->buffers.empty())
            return fail(EINVAL);
        // The exchange makes a second VIDIOC_STREAMON succeed without starting another clock
        // thread.
        if (!dev->streaming.exchange(true))
            dev->clock = std::thread(run, dev);
        return 0;
    case VIDIOC_STREAMOFF:
        stopStreaming(dev);
        return 0;
    default:
        // Bits 8 to 15 of a request hold its type letter. Unsupported V4L2 requests get EINVAL;
        // those of other kinds, such as terminal queries, get ENOTTY.
        return ((request >> 8) & 0xff) == 'V' ? fail(EINVAL) : fail(ENOTTY);
    }
}

// Hands out the buffer's existing memory, so the program reads the very bytes that run() writes.
// The offset must be one from describe(): 0x2000000 selects buffer 2, and any low 24 bits set are
// refused, as is a length beyond the buffer's.
void* deviceMmap(Device* dev, size_t length, off_t offset)
{
    const uint32_t index = uint32_t(offset >> 24);
    std::lock_guard<std::mutex> guard(dev->lock);
    if (index >= dev->buffers.size() || (offset & 0xffffff) != 0 || length > dev->buffers[index].length) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    ++dev->buffers[index].mappings;
    return dev->buffers[index].memory;
}

// munmap of a buffer's address: only counted; the memory goes with the device.
bool deviceMunmap(void* addr)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Matches a buffer's start address only; the length is not looked at. An address that matches
    // none is left for the C library.
    for (auto& [fd, dev] : g_devices)
        for (Buffer& b : dev->buffers)
            if (b.memory == addr && b.mappings > 0) {
                --b.mappings;
                return true;
            }
    return false;
}

int openWithMode(const char* path, int flags, va_list args, OpenFn next)
{
    if (isOurPath(path))
        return openDevice(flags);
    // The mode argument exists only when the flags call for it, so it is not fetched otherwise.
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    return next(path, flags, mode);
}

int openatWithMode(int dirfd, const char* path, int flags, va_list args, OpenatFn next)
{
    if (isOurPath(path))
        return openDevice(flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    return next(dirfd, path, flags, mode);
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    static const OpenFn next = real<OpenFn>("open");
    const int fd = openWithMode(path, flags, args, next);
    va_end(args);
    return fd;
}

// Looked up under its own name so that other files still get the C library's large-file variant.
int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    static const OpenFn next = real<OpenFn>("open64");
    const int fd = openWithMode(path, flags, args, next);
    va_end(args);
    return fd;
}

// The C library's headers can turn open into this call in programs built with _FORTIFY_SOURCE, so
// the device path has to be caught here as well.
int __open_2(const char* path, int flags)
{
    static const auto next = real<int (*)(const char*, int)>("__open_2");
    return isOurPath(path) ? openDevice(flags) : next(path, flags);
}

int __open64_2(const char* path, int flags)
{
    static const auto next = real<int (*)(const char*, int)>("__open64_2");
    return isOurPath(path) ? openDevice(flags) : next(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    static const OpenatFn next = real<OpenatFn>("openat");
    const int fd = openatWithMode(dirfd, path, flags, args, next);
    va_end(args);
    return fd;
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    static const OpenatFn next = real<OpenatFn>("openat64");
    const int fd = openatWithMode(dirfd, path, flags, args, next);
    va_end(args);
    return fd;
}

int close(int fd)
{
    static const CloseFn next = real<CloseFn>("close");
    Device* dev = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_devices.find(fd);
        // Removed from the map first, so that no new call finds the device. The teardown then runs
        // without g_lock, because joining the clock thread can take a frame's time and would hold
        // up calls on other descriptors.
        if (it != g_devices.end()) {
            dev = it->second;
            g_devices.erase(it);
        }
    }
    if (dev) {
        stopStreaming(dev);
        freeBuffers(dev);
        delete dev;
    }
    // The descriptor is closed last: run() writes to it until joined and stopStreaming() drains
    // it, and its number must not be reused before that.
    return next(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    // Fetched as a pointer whatever the request, and passed on unchanged for descriptors that are
    // not the device.
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Device* dev = find(fd))
        return deviceIoctl(dev, uint32_t(request), arg);
    static const IoctlFn next = real<IoctlFn>("ioctl");
    return next(fd, request, arg);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    // Anonymous mappings usually pass -1 and so skip the lookup and its lock.
    if (fd >= 0)
        if (Device* dev = find(fd))
            return deviceMmap(dev, length, offset);
    static const MmapFn next = real<MmapFn>("mmap");
    return next(addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    // Goes through the mmap above so that the device check is in one place.
    return mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length)
{
    // Has to be asked first: passing a buffer's address on would unmap memory that run() still
    // writes to.
    if (deviceMunmap(addr))
        return 0;
    static const MunmapFn next = real<MunmapFn>("munmap");
    return next(addr, length);
}

} // extern "C"
