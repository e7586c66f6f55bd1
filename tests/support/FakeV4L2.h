#pragma once

#include "capture/SysCalls.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

// A V4L2 capture driver in user space, installed at the system-call boundary
// (open, close, ioctl, mmap, munmap, select) through korvane::setSysCalls.
// It behaves like a memory-mapped streaming driver as far as the program
// relies on one, and is as strict as the kernel where a program could get
// it wrong: VIDIOC_DQBUF on a descriptor opened without O_NONBLOCK waits for
// a filled buffer, a shared writable mapping needs a descriptor opened
// read-write, a request for any field order gets fields. Everything a test
// may want to vary is a field of Device.
// Paths that are not registered, and descriptors that are not its own, go
// to the real system.
//
// Only one instance may exist at a time. All members are thread-safe: the
// capture thread calls into the fake while the test thread configures it and
// feeds frames.
class FakeV4L2
{
public:
    // Configuration of one fake node. Change it before the capture thread
    // opens the node, or through FakeV4L2::configure() while it runs.
    struct Device {
        // Of the whole device (v4l2_capability::capabilities), and of this
        // node (device_caps); unset deviceCaps: the node can all the device
        // can. Without announceDeviceCaps, V4L2_CAP_DEVICE_CAPS is not set and
        // device_caps stays 0, as with drivers older than the field.
        uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        std::optional<uint32_t> deviceCaps;
        bool announceDeviceCaps = true;
        QByteArray card = "Fake Grabber"; // copied into v4l2_capability::card (at most 32 bytes)
        QByteArray busInfo = "platform:fake"; // v4l2_capability::bus_info (at most 32 bytes)
        int openErrno = 0; // open() fails with this errno when non-zero
        bool cropcap = true; // VIDIOC_CROPCAP succeeds; otherwise ENODATA, as vivid's webcam input answers
        // VIDIOC_S_FMT: requested fourcc -> fourcc written back. A fourcc with
        // no entry is refused with EINVAL, unless substituteFormat is set:
        // then it is answered with that code, as real drivers (vivid) do.
        std::map<uint32_t, uint32_t> formats = {{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_MJPEG},
            {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV}, {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV12}};
        uint32_t substituteFormat = 0;
        // What VIDIOC_ENUM_FMT lists, in order. Empty: every code that
        // VIDIOC_S_FMT can answer with (the format map's, then the substitute).
        std::vector<uint32_t> enumerated;
        // Like vivid, VIDIOC_S_FMT and VIDIOC_REQBUFS fail with EBUSY while
        // another descriptor of the same node owns buffers.
        bool exclusiveQueue = true;
        // Like uvcvideo: the first descriptor whose VIDIOC_S_FMT succeeded
        // owns the node until it is closed; VIDIOC_S_FMT and VIDIOC_REQBUFS
        // of any other fail with EBUSY, buffers or not.
        bool formatOwnsNode = false;
        // Bytes per second the USB port can reserve for the stream; 0: no
        // limit. Like uvcvideo behind a host controller, VIDIOC_STREAMON
        // fails with ENOSPC when a frame of sizeimage bytes at the stated
        // interval needs more.
        uint64_t busBytesPerSecond = 0;
        int answerWidth = 0; // size written back by S_FMT; 0 keeps the requested one
        int answerHeight = 0;
        // Row distance of YUYV and NV12 as S_FMT answers it; 0: tight rows.
        // Padded rows hold garbage in a real driver; the fake copies frames
        // as they are pushed, so a test lays out the padding itself.
        uint32_t bytesPerLine = 0;
        // sizeimage as S_FMT answers it; 0: what bytesPerLine and the height
        // make (for NV12 V4L2's rule: chroma at bytesperline * height).
        uint32_t sizeImage = 0;
        // Field order written back by S_FMT to a request for V4L2_FIELD_NONE
        // (or any other order but V4L2_FIELD_ANY), and to V4L2_FIELD_ANY. The
        // latter defaults to what vivid's interlaced inputs give: fields in
        // separate buffers, top and bottom in turn, each of half the height,
        // which S_FMT then states as the height. A YUYV picture pushed to
        // such a node is delivered as its two fields.
        uint32_t answerField = V4L2_FIELD_NONE;
        uint32_t fieldForAny = V4L2_FIELD_ALTERNATE;
        // The descriptor open() returns is at least this number (0: any);
        // select() cannot watch one at or above FD_SETSIZE.
        int descriptorFloor = 0;
        // Count written back by VIDIOC_REQBUFS; unset: the count asked for,
        // within the 2 to 32 that videobuf2 drivers grant.
        std::optional<unsigned> buffersGranted;
        size_t bufferLength = 0; // length of each buffer; 0: the format's natural size
        bool timePerFrame = true; // VIDIOC_G_PARM announces V4L2_CAP_TIMEPERFRAME
        v4l2_fract interval = {1, 30}; // frame interval stated by VIDIOC_G_PARM
        // Maps the interval asked for by VIDIOC_S_PARM to the one the driver
        // then states. Unset: the request is taken as it is.
        std::function<v4l2_fract(v4l2_fract)> onSetInterval;
        // Frames generated while streaming, at this rate, with these bytes
        // (in addition to frames fed with pushFrame). 0: none.
        int autoFps = 0;
        QByteArray autoFrame;
        // A live source: a pushed frame that finds no buffer queued while the
        // node streams is lost, as with a real driver, instead of waiting.
        bool live = false;
    };

    // A USB grabber as uvcvideo drives it: it offers `offered` and nothing
    // else, answers a request for anything else with the first of them,
    // lists them in that order, and belongs to the first reader that sets a
    // format.
    static Device uvc(const std::vector<uint32_t>& offered);

    // One call as the fake saw it, for checking the order of operations.
    struct Call {
        std::string what; // "open", "close", "mmap", "munmap", "select", or the ioctl's name ("VIDIOC_DQBUF")
        std::string path;
        int result = 0;
        int error = 0;
        std::thread::id thread;
    };

    FakeV4L2();
    ~FakeV4L2();
    FakeV4L2(const FakeV4L2&) = delete;
    FakeV4L2& operator=(const FakeV4L2&) = delete;

    // Registers a node under an absolute path; returns its configuration.
    void addDevice(const std::string& path, const Device& device);
    void addDevice(const std::string& path);
    // Changes a node's configuration under the lock.
    void configure(const std::string& path, const std::function<void(Device&)>& change);

    // Makes the n-th and following calls fail. what is an ioctl name
    // ("VIDIOC_QBUF") or "open", "mmap", "select". The call number `after`
    // (counted from 0 over the calls of that kind on any node) is the first
    // to fail, `times` calls fail in a row (-1: for ever).
    void inject(const std::string& what, int error, int after = 0, int times = 1);

    // Queues a frame; it is written into the next buffer the driver owns
    // while streaming. flags are added to the buffer's flags when it is
    // dequeued (V4L2_BUF_FLAG_ERROR: a torn frame).
    void pushFrame(const QByteArray& bytes, uint32_t flags = 0);
    // Simulates a pulled cable: select() reports the node readable and
    // VIDIOC_DQBUF/QBUF fail with ENODEV.
    void disconnect();

    // Called on the calling thread, outside the fake's lock, at the start of
    // every system call with the name a Call would get ("open", "mmap",
    // "VIDIOC_S_FMT", ...), also for descriptors that are not the fake's.
    // A test can make a call slow or block it until something has happened.
    // An empty function removes the hook.
    void setCallHook(std::function<void(const std::string& what)> hook);

    // Appends a marker to the call log, so that a test can put its own
    // observations (a signal, a log line) in order with the calls.
    void note(const std::string& what);

    // Makes every select() and blocking VIDIOC_DQBUF that is waiting on a
    // fake node right now return -1 with EINTR, as a signal delivered to the
    // thread would.
    void interruptSelect();

    // What the program did.
    std::vector<Call> calls() const;
    QStringList callNames(const std::string& path = {}) const; // ioctl/syscall names in order
    int count(const std::string& what) const;
    int openDescriptors() const; // fake descriptors not yet closed
    int liveMappings() const; // mappings not yet unmapped
    bool streaming() const;
    int framesDelivered() const; // frames written into buffers so far
    int framesPending() const; // pushed but not yet written
    int framesLost() const; // pushed to a live source with no buffer queued

    // What the program asked for, over all nodes, in order: the flags of
    // every open() of a fake node, the count of every VIDIOC_REQBUFS, the
    // field and the pixel format of every VIDIOC_S_FMT.
    std::vector<int> openFlags() const;
    std::vector<uint32_t> requestedBufferCounts() const;
    std::vector<uint32_t> requestedFields() const;
    std::vector<uint32_t> requestedFormats() const;

    // Waits (up to timeout) until pred() holds, checking under the lock.
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

    static std::string ioctlName(unsigned long request);

private:
    struct Buf {
        void* mem = nullptr; // anonymous mapping that backs the driver buffer
        size_t length = 0;
        bool queued = false; // owned by the driver, waiting to be filled
        bool done = false; // filled, waiting to be dequeued
        uint32_t bytesused = 0;
        uint32_t sequence = 0;
        uint32_t flags = 0;
        uint32_t field = V4L2_FIELD_NONE;
    };
    struct Frame {
        QByteArray bytes;
        uint32_t flags = 0;
        uint32_t field = V4L2_FIELD_ANY; // ANY: a whole picture as pushed; TOP, BOTTOM: one field of it
    };
    struct Node {
        std::string path;
        Device cfg;
        int openFlags = 0;
        uint32_t fmt = 0;
        uint32_t field = V4L2_FIELD_NONE; // as S_FMT answered
        int width = 0;
        int height = 0; // of a field where the answer was one
        std::vector<Buf> bufs;
        std::deque<int> doneOrder;
        bool streaming = false;
        bool disconnected = false;
        bool ownsNode = false; // set a format on a node that formatOwnsNode
        uint32_t sequence = 0;
        std::chrono::steady_clock::time_point nextAuto;
    };
    struct Injection {
        std::string what;
        int error;
        int after;
        int times;
    };

    static int sOpen(const char* path, int flags);
    static int sClose(int fd);
    static int sIoctl(int fd, unsigned long request, void* arg);
    static void* sMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    static int sMunmap(void* addr, size_t length);
    static int sSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* timeout);

    int doOpen(const char* path, int flags);
    int doClose(int fd);
    int doIoctl(int fd, unsigned long request, void* arg);
    void* doMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int doMunmap(void* addr, size_t length);
    int doSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* timeout);

    int injected(const std::string& what); // errno to fail with, or 0; counts the call
    void callHook(const std::string& what);
    void record(const std::string& what, const std::string& path, int result, int error);
    void fill(Node& node); // moves pending frames into queued buffers
    size_t naturalSize(const Node& node) const;
    uint32_t rowBytes(const Node& node) const; // bytesperline as answered
    bool queueOwnedElsewhere(int fd) const; // another open descriptor of the node holds buffers (or owns it)
    std::vector<uint32_t> listedFormats(const Node& node) const; // what VIDIOC_ENUM_FMT lists

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, Device> devices;
    std::map<int, Node> nodes; // by descriptor
    std::map<void*, std::pair<int, int>> mappings; // address -> (fd, buffer index)
    std::deque<Frame> pending;
    std::vector<int> openFlagsSeen;
    std::vector<uint32_t> bufferCountsSeen;
    std::vector<uint32_t> fieldsSeen;
    std::vector<uint32_t> formatsSeen;
    std::vector<Injection> injections;
    std::map<std::string, int> callCounts;
    std::vector<Call> log;
    int delivered = 0;
    int lost = 0;
    std::function<void(const std::string&)> hook;
    unsigned selectInterrupts = 0;
    SysCalls table;
};

} // namespace korvane::test
