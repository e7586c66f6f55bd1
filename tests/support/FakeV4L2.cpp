/*
 * Answers open, close, ioctl, mmap, munmap and select inside the test process, so capture code
 * runs without a video device. The static s* entry points run the test's hook without the lock and
 * then call the matching do* method, which works under one mutex and forwards unknown paths,
 * descriptors and addresses to the real calls after releasing it. Frames wait in pending until
 * fill() writes them into queued buffers, and VIDIOC_DQBUF hands those out in doneOrder. Waiting
 * calls sleep on the condition variable changed, which frees the mutex for the test thread.
 * Buffers take their size from the format, so a reader sets the format, requests buffers, maps and
 * queues them, then starts streaming.
 */
#include "FakeV4L2.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvane::test {
namespace {

// The entry points are static and receive no object, so they find the fake through this pointer
// and dereference it without a check.
std::atomic<FakeV4L2*> g_instance {nullptr};

// VIDIOC_QUERYBUF multiplies the buffer index by this step and doMmap() divides it back out:
// buffer 2 gets offset 33554432, which maps back to index 2.
constexpr off_t kOffsetStep = off_t(1) << 24; // distance between the buffers' mmap offsets
// Once the log holds this many entries, record() drops further ones, so calls() and count() no
// longer see them.
constexpr size_t kMaxLog = 200000;

// Rounds up to whole pages. With 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives 8192.
// Mapping and unmapping must both use it so that the same range is released.
size_t pageRound(size_t n)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

} // namespace

FakeV4L2::FakeV4L2()
{
    table = {sOpen, sClose, sIoctl, sMmap, sMunmap, sSelect};
    FakeV4L2* expected = nullptr;
    // The exchange succeeds only while no instance is registered, and it comes before
    // setSysCalls() so that an entry point called through the table finds its object.
    if (!g_instance.compare_exchange_strong(expected, this))
        std::abort(); // two fakes at once would make every result meaningless
    setSysCalls(&table);
}

FakeV4L2::~FakeV4L2()
{
    // The table is withdrawn before g_instance is cleared, because an entry point reached
    // afterwards would dereference null.
    setSysCalls(nullptr);
    g_instance.store(nullptr);
    // Mappings go before nodes because each length is looked up in the owning node's buffer. An
    // entry under a closed descriptor's placeholder key is found the same way.
    for (auto& [addr, where] : mappings) {
        auto node = nodes.find(where.first);
        size_t len = node != nodes.end() ? node->second.bufs[size_t(where.second)].length : 0;
        if (len)
            ::munmap(addr, pageRound(len));
    }
    for (auto& [fd, node] : nodes)
        ::close(fd);
}

FakeV4L2::Device FakeV4L2::uvc(const std::vector<uint32_t>& offered)
{
    Device d;
    d.formats.clear();
    // Each offered code maps to itself, so any other request falls to the substitute. With an
    // empty list there is neither entry nor substitute, and VIDIOC_S_FMT fails with EINVAL for
    // every code.
    for (uint32_t code : offered)
        d.formats[code] = code;
    d.substituteFormat = offered.empty() ? 0 : offered.front();
    d.enumerated = offered;
    d.formatOwnsNode = true;
    d.card = "USB Video";
    d.busInfo = "usb-0000:00:14.0-1";
    return d;
}

void FakeV4L2::addDevice(const std::string& path, const Device& device)
{
    std::lock_guard lock(mutex);
    devices[path] = device;
}

void FakeV4L2::addDevice(const std::string& path)
{
    addDevice(path, Device());
}

void FakeV4L2::configure(const std::string& path, const std::function<void(Device&)>& change)
{
    std::lock_guard lock(mutex);
    // The callback runs once for the registered configuration and again for each open node on that
    // path, since every node holds its own copy. It must therefore bear repetition, and it must
    // not call methods of the fake that take the mutex, which is already held here. An
    // unregistered path is created with default settings.
    change(devices[path]);
    for (auto& [fd, node] : nodes)
        if (node.path == path)
            change(node.cfg);
    changed.notify_all();
}

void FakeV4L2::inject(const std::string& what, int error, int after, int times)
{
    std::lock_guard lock(mutex);
    // Positions count from the construction of the fake, not from this call. If VIDIOC_QBUF has
    // already run four times, after = 0 with times = 1 no longer matches anything; after = 4 hits
    // the next call.
    injections.push_back({what, error, after, times});
}

void FakeV4L2::pushFrame(const QByteArray& bytes, uint32_t flags)
{
    std::lock_guard lock(mutex);
    pending.push_back({bytes, flags});
    // The queue is shared by all nodes and is offered to them in descriptor order, so a frame goes
    // to the first streaming node with a queued buffer and is not copied to the others.
    for (auto& [fd, node] : nodes)
        fill(node);
    // Runs after fill(), so only what found no buffer is lost. One streaming live node is enough
    // to empty the shared queue. The count is of queue entries: if an interlaced picture got only
    // its top field into a buffer, the remaining bottom field counts as one.
    for (auto& [fd, node] : nodes)
        if (node.cfg.live && node.streaming && !pending.empty()) {
            lost += int(pending.size());
            pending.clear();
        }
    changed.notify_all();
}

void FakeV4L2::disconnect()
{
    std::lock_guard lock(mutex);
    // Marks the nodes open at this moment; a node opened later starts out connected.
    for (auto& [fd, node] : nodes)
        node.disconnected = true;
    changed.notify_all();
}

void FakeV4L2::setCallHook(std::function<void(const std::string& what)> h)
{
    std::lock_guard lock(mutex);
    hook = std::move(h);
}

void FakeV4L2::note(const std::string& what)
{
    std::lock_guard lock(mutex);
    record(what, {}, 0, 0);
}

void FakeV4L2::interruptSelect()
{
    std::lock_guard lock(mutex);
    // A counter rather than a flag: each waiter compares it with the value it saw on entry, so one
    // increment reaches every current waiter and does not affect calls that start later.
    ++selectInterrupts;
    changed.notify_all();
}

void FakeV4L2::callHook(const std::string& what)
{
    std::function<void(const std::string&)> h;
    {
        // The hook is copied under the lock and run without it, so it may block or call the fake's
        // own methods, and setCallHook() may replace it meanwhile.
        std::lock_guard lock(mutex);
        h = hook;
    }
    if (h)
        h(what);
}

std::vector<FakeV4L2::Call> FakeV4L2::calls() const
{
    std::lock_guard lock(mutex);
    return log;
}

QStringList FakeV4L2::callNames(const std::string& path) const
{
    std::lock_guard lock(mutex);
    QStringList names;
    for (const Call& c : log)
        if (path.empty() || c.path == path)
            names << QString::fromStdString(c.what);
    return names;
}

int FakeV4L2::count(const std::string& what) const
{
    std::lock_guard lock(mutex);
    int n = 0;
    // Failed calls and note() markers with this name count as well.
    for (const Call& c : log)
        n += c.what == what;
    return n;
}

int FakeV4L2::openDescriptors() const
{
    std::lock_guard lock(mutex);
    return int(nodes.size());
}

int FakeV4L2::liveMappings() const
{
    std::lock_guard lock(mutex);
    return int(mappings.size());
}

bool FakeV4L2::streaming() const
{
    std::lock_guard lock(mutex);
    for (auto& [fd, node] : nodes)
        if (node.streaming)
            return true;
    return false;
}

int FakeV4L2::framesDelivered() const
{
    std::lock_guard lock(mutex);
    return delivered;
}

int FakeV4L2::framesPending() const
{
    std::lock_guard lock(mutex);
    return int(pending.size());
}

int FakeV4L2::framesLost() const
{
    std::lock_guard lock(mutex);
    return lost;
}

std::vector<int> FakeV4L2::openFlags() const
{
    std::lock_guard lock(mutex);
    return openFlagsSeen;
}

std::vector<uint32_t> FakeV4L2::requestedBufferCounts() const
{
    std::lock_guard lock(mutex);
    return bufferCountsSeen;
}

std::vector<uint32_t> FakeV4L2::requestedFields() const
{
    std::lock_guard lock(mutex);
    return fieldsSeen;
}

std::vector<uint32_t> FakeV4L2::requestedFormats() const
{
    std::lock_guard lock(mutex);
    return formatsSeen;
}

bool FakeV4L2::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // pred runs without the mutex held, so it may use accessors such as framesDelivered(), which
    // lock it themselves. It is tested before the deadline is, so a zero timeout still checks
    // once.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string FakeV4L2::ioctlName(unsigned long request)
{
    switch (request) {
    case VIDIOC_QUERYCAP:
        return "VIDIOC_QUERYCAP";
    case VIDIOC_CROPCAP:
        return "VIDIOC_CROPCAP";
    case VIDIOC_S_CROP:
        return "VIDIOC_S_CROP";
    case VIDIOC_G_FMT:
        return "VIDIOC_G_FMT";
    case VIDIOC_S_FMT:
        return "VIDIOC_S_FMT";
    case VIDIOC_ENUM_FMT:
        return "VIDIOC_ENUM_FMT";
    case VIDIOC_REQBUFS:
        return "VIDIOC_REQBUFS";
    case VIDIOC_QUERYBUF:
        return "VIDIOC_QUERYBUF";
    case VIDIOC_QBUF:
        return "VIDIOC_QBUF";
    case VIDIOC_DQBUF:
        return "VIDIOC_DQBUF";
    case VIDIOC_STREAMON:
        return "VIDIOC_STREAMON";
    case VIDIOC_STREAMOFF:
        return "VIDIOC_STREAMOFF";
    case VIDIOC_G_PARM:
        return "VIDIOC_G_PARM";
    case VIDIOC_S_PARM:
        return "VIDIOC_S_PARM";
    default:
        return "ioctl?";
    }
}

// --- system-call entry points -------------------------------------------

int FakeV4L2::sOpen(const char* path, int flags)
{
    // The hook comes first and outside the lock, so a hook that blocks delays this call before it
    // has changed any state, while other threads can still use the fake.
    g_instance.load()->callHook("open");
    return g_instance.load()->doOpen(path, flags);
}
int FakeV4L2::sClose(int fd)
{
    g_instance.load()->callHook("close");
    return g_instance.load()->doClose(fd);
}
int FakeV4L2::sIoctl(int fd, unsigned long request, void* arg)
{
    g_instance.load()->callHook(ioctlName(request));
    return g_instance.load()->doIoctl(fd, request, arg);
}
void* FakeV4L2::sMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    g_instance.load()->callHook("mmap");
    return g_instance.load()->doMmap(addr, length, prot, flags, fd, offset);
}
int FakeV4L2::sMunmap(void* addr, size_t length)
{
    g_instance.load()->callHook("munmap");
    return g_instance.load()->doMunmap(addr, length);
}
int FakeV4L2::sSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* timeout)
{
    g_instance.load()->callHook("select");
    return g_instance.load()->doSelect(nfds, r, w, e, timeout);
}

int FakeV4L2::injected(const std::string& what)
{
    // The count goes up on every call, matching or not, so this must run once per call with the
    // mutex held. With after = 2 and times = 3, calls 2, 3 and 4 fail. Where several injections
    // match, the one added first wins.
    const int n = callCounts[what]++;
    for (const Injection& inj : injections)
        if (inj.what == what && n >= inj.after && (inj.times < 0 || n < inj.after + inj.times))
            return inj.error;
    return 0;
}

void FakeV4L2::record(const std::string& what, const std::string& path, int result, int error)
{
    if (log.size() < kMaxLog)
        log.push_back({what, path, result, error, std::this_thread::get_id()});
}

int FakeV4L2::doOpen(const char* path, int flags)
{
    std::unique_lock lock(mutex);
    auto dev = devices.find(path);
    if (dev == devices.end()) {
        // Released before the real call so that a slow open of an unrelated file does not hold up
        // threads using the fake. Such calls are not logged.
        lock.unlock();
        return realSysCalls().open(path, flags);
    }
    openFlagsSeen.push_back(flags);
    // An injected error takes precedence over the device's standing openErrno, and the flags are
    // noted even when the open fails.
    int err = injected("open");
    if (!err)
        err = dev->second.openErrno;
    if (err) {
        record("open", path, -1, err);
        errno = err;
        return -1;
    }
    // A real descriptor, so that its number is unique and close() is genuine.
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (dev->second.descriptorFloor > 0 && fd < dev->second.descriptorFloor) {
        // Gives the lowest free descriptor at or above the floor: with a floor of 1024 and an
        // eventfd numbered 5, the result is 1024 or higher. The first descriptor is closed either
        // way, as only the duplicate is used.
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, dev->second.descriptorFloor);
        ::close(fd);
        if (high < 0)
            return -1;
        fd = high;
    }
    Node node;
    node.path = path;
    // The node gets a copy, so a later addDevice() for this path affects only new opens, while
    // configure() also reaches open nodes.
    node.cfg = dev->second;
    node.openFlags = flags;
    nodes[fd] = std::move(node);
    record("open", path, fd, 0);
    return fd;
}

int FakeV4L2::doClose(int fd)
{
    std::unique_lock lock(mutex);
    auto it = nodes.find(fd);
    if (it == nodes.end()) {
        lock.unlock();
        return realSysCalls().close(fd);
    }
    record("close", it->second.path, 0, 0);
    // Mappings outlive the descriptor, as with a real driver; keep their
    // buffer lengths reachable for munmap by leaving the node in a graveyard.
    bool mapped = false;
    for (auto& [addr, where] : mappings)
        mapped |= where.first == fd;
    if (mapped) {
        // Rare in practice (the program unmaps before closing); the test will
        // see liveMappings() > 0. Keep the memory valid until the fake dies.
        Node dead = std::move(it->second);
        nodes.erase(it);
        // Descriptor 7 becomes -1007. A negative key cannot match a real descriptor, and the sign
        // tells queueOwnedElsewhere() to ignore the node and doMunmap() to delete it after its
        // last mapping.
        const int placeholder = -1000 - fd;
        for (auto& [addr, where] : mappings)
            if (where.first == fd)
                where.first = placeholder;
        nodes[placeholder] = std::move(dead);
        nodes[placeholder].streaming = false;
    } else {
        nodes.erase(it);
    }
    ::close(fd);
    // Wakes a select() waiting on this descriptor, which then finds the node gone and returns
    // EBADF.
    changed.notify_all();
    return 0;
}

bool FakeV4L2::queueOwnedElsewhere(int fd) const
{
    // Two separate rules apply: buffers held by another descriptor block this one only if
    // exclusiveQueue is set here, while a descriptor that owns the node blocks all others even
    // without buffers. fd must be a key in nodes.
    const Node& self = nodes.at(fd);
    for (const auto& [other, node] : nodes)
        if (other != fd && other >= 0 && node.path == self.path
            && ((self.cfg.exclusiveQueue && !node.bufs.empty()) || node.ownsNode))
            return true;
    return false;
}

std::vector<uint32_t> FakeV4L2::listedFormats(const Node& node) const
{
    if (!node.cfg.enumerated.empty())
        return node.cfg.enumerated;
    std::vector<uint32_t> codes;
    auto add = [&](uint32_t code) {
        if (code && std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(code);
    };
    // Lists the answers, not the requests, each once and in order of the requested code. If both
    // MJPEG and YUYV are answered with YUYV, YUYV appears once. Zero means no substitute and is
    // skipped.
    for (const auto& [asked, answer] : node.cfg.formats)
        add(answer);
    add(node.cfg.substituteFormat);
    return codes;
}

uint32_t FakeV4L2::rowBytes(const Node& node) const
{
    // A YUYV row takes two bytes per pixel and an NV12 luma row one, so a width of 640 gives 1280
    // and 640. Other formats report 0 even when bytesPerLine is configured, since compressed data
    // has no fixed row length.
    const uint32_t tight = node.fmt == V4L2_PIX_FMT_YUYV ? 2 * uint32_t(node.width)
        : node.fmt == V4L2_PIX_FMT_NV12                  ? uint32_t(node.width)
                                                         : 0;
    return tight && node.cfg.bytesPerLine ? node.cfg.bytesPerLine : tight;
}

size_t FakeV4L2::naturalSize(const Node& node) const
{
    if (node.cfg.sizeImage)
        return node.cfg.sizeImage;
    const size_t stride = rowBytes(node), h = size_t(node.height);
    switch (node.fmt) {
    case V4L2_PIX_FMT_YUYV:
        return stride * h;
    case V4L2_PIX_FMT_NV12:
        // Chroma has half as many rows, rounded up for odd heights. At 640x480 with tight rows
        // this is 307200 + 640 * 240 = 460800 bytes.
        return stride * h + stride * ((h + 1) / 2);
    default:
        return size_t(node.width) * h * 2; // a generous bound for compressed data
    }
}

// Called with the mutex held wherever a frame or a free buffer may have appeared. It takes queued
// buffers by index, not in the order they were queued, and prefers pushed frames to automatic
// ones. It does nothing before VIDIOC_STREAMON, so frames pushed early wait in pending.
void FakeV4L2::fill(Node& node)
{
    if (!node.streaming || node.disconnected)
        return;
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < node.bufs.size(); ++i) {
        Buf& b = node.bufs[i];
        if (!b.queued)
            continue;
        Frame frame;
        if (!pending.empty()) {
            frame = pending.front();
            pending.pop_front();
        } else if (node.cfg.autoFps > 0 && now >= node.nextAuto) {
            frame.bytes = node.cfg.autoFrame;
            // Advancing from the previous due time rather than from now keeps the average rate
            // steady; at 30 fps the step is 33333 microseconds.
            node.nextAuto += std::chrono::microseconds(1000000 / node.cfg.autoFps);
            if (node.nextAuto < now) // fell behind: the driver drops, it does not catch up
                node.nextAuto = now + std::chrono::microseconds(1000000 / node.cfg.autoFps);
        } else {
            return;
        }
        if (frame.field == V4L2_FIELD_ANY && node.field == V4L2_FIELD_ALTERNATE && node.fmt == V4L2_PIX_FMT_YUYV) {
            // The picture's even rows are the top field, its odd rows the
            // bottom one, which goes into the next buffer.
            const qsizetype stride = qsizetype(rowBytes(node));
            // With a stride of 4 and 16 bytes, rows 0 and 2 go to the top field and rows 1 and 3
            // to the bottom. Both halves carry an explicit field, so they are not split again, and
            // the bottom returns to the front of the queue so that no other picture comes between
            // them.
            Frame top {{}, frame.flags, V4L2_FIELD_TOP}, bottom {{}, frame.flags, V4L2_FIELD_BOTTOM};
            for (qsizetype row = 0; stride > 0 && row * stride < frame.bytes.size(); ++row)
                (row % 2 ? bottom : top).bytes.append(frame.bytes.mid(row * stride, stride));
            pending.push_front(std::move(bottom));
            frame = std::move(top);
        }
        // A frame longer than the buffer is cut to fit. A buffer that is not mapped has no memory
        // to copy into, yet it still completes and counts as delivered.
        const size_t n = std::min(size_t(frame.bytes.size()), b.length);
        if (b.mem)
            std::memcpy(b.mem, frame.bytes.constData(), n);
        b.bytesused = uint32_t(n);
        b.flags = frame.flags;
        b.field = frame.field == V4L2_FIELD_ANY ? node.field : frame.field;
        b.queued = false;
        b.done = true;
        b.sequence = node.sequence++;
        node.doneOrder.push_back(int(i));
        ++delivered;
    }
    // No queued buffer left: an automatic frame due now is dropped.
    if (node.cfg.autoFps > 0 && now >= node.nextAuto)
        node.nextAuto = now + std::chrono::microseconds(1000000 / node.cfg.autoFps);
}

int FakeV4L2::doIoctl(int fd, unsigned long request, void* arg)
{
    std::unique_lock lock(mutex);
    auto it = nodes.find(fd);
    if (it == nodes.end()) {
        lock.unlock();
        return realSysCalls().ioctl(fd, request, arg);
    }
    Node& node = it->second;
    const std::string name = ioctlName(request);
    // Every ioctl on a fake node leaves through fail or ok, so each is logged once with its
    // result.
    auto fail = [&](int err) {
        record(name, node.path, -1, err);
        errno = err;
        return -1;
    };
    auto ok = [&] {
        record(name, node.path, 0, 0);
        return 0;
    };
    // Noted ahead of the injection check, so a request that is made to fail still shows up in
    // requestedFormats().
    if (request == VIDIOC_S_FMT)
        formatsSeen.push_back(static_cast<v4l2_format*>(arg)->fmt.pix.pixelformat);
    if (int err = injected(name))
        return fail(err);

    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        // Clearing first pads short strings with zeros. A card or bus name that fills its field
        // completely is left without a terminator.
        std::memset(cap, 0, sizeof *cap);
        std::strcpy(reinterpret_cast<char*>(cap->driver), "fake");
        std::memcpy(
            cap->card, node.cfg.card.constData(), std::min<size_t>(size_t(node.cfg.card.size()), sizeof cap->card));
        std::memcpy(cap->bus_info, node.cfg.busInfo.constData(),
            std::min<size_t>(size_t(node.cfg.busInfo.size()), sizeof cap->bus_info));
        cap->capabilities = node.cfg.capabilities;
        if (node.cfg.announceDeviceCaps) {
            cap->capabilities |= V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = node.cfg.deviceCaps.value_or(node.cfg.capabilities);
        }
        return ok();
    }
    case VIDIOC_CROPCAP: {
        auto* cc = static_cast<v4l2_cropcap*>(arg);
        if (cc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        if (!node.cfg.cropcap)
            return fail(ENODATA);
        cc->bounds = cc->defrect = {0, 0, 1920, 1080};
        cc->pixelaspect = {1, 1};
        return ok();
    }
    case VIDIOC_S_CROP:
        return ok();
    case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        fieldsSeen.push_back(f->fmt.pix.field);
        // The format cannot change while this descriptor has buffers, since their length was
        // derived from it. VIDIOC_REQBUFS with a count of 0 frees them.
        if (!node.bufs.empty() || queueOwnedElsewhere(fd))
            return fail(EBUSY);
        auto fmt = node.cfg.formats.find(f->fmt.pix.pixelformat);
        if (fmt == node.cfg.formats.end() && !node.cfg.substituteFormat)
            return fail(EINVAL);
        node.fmt = fmt != node.cfg.formats.end() ? fmt->second : node.cfg.substituteFormat;
        // A 720x576 YUYV request for any field order gets alternating fields by default, so the
        // height becomes 288, the row 1440 bytes and the image size 414720.
        node.field = f->fmt.pix.field == V4L2_FIELD_ANY ? node.cfg.fieldForAny : node.cfg.answerField;
        node.width = node.cfg.answerWidth ? node.cfg.answerWidth : int(f->fmt.pix.width);
        node.height = node.cfg.answerHeight ? node.cfg.answerHeight : int(f->fmt.pix.height);
        // A buffer that holds one field states the field's height.
        if (node.field == V4L2_FIELD_ALTERNATE || node.field == V4L2_FIELD_TOP || node.field == V4L2_FIELD_BOTTOM)
            node.height = std::max(node.height / 2, 1);
        f->fmt.pix.pixelformat = node.fmt;
        f->fmt.pix.width = uint32_t(node.width);
        f->fmt.pix.height = uint32_t(node.height);
        f->fmt.pix.field = node.field;
        f->fmt.pix.bytesperline = rowBytes(node);
        f->fmt.pix.sizeimage = uint32_t(naturalSize(node));
        // Set only once the request has succeeded, and kept until the descriptor is closed.
        node.ownsNode = node.cfg.formatOwnsNode;
        return ok();
    }
    case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        const std::vector<uint32_t> codes = listedFormats(node);
        // The error past the last entry is how a caller counting up from index 0 learns that the
        // list has ended.
        if (d->index >= codes.size())
            return fail(EINVAL);
        const uint32_t index = d->index;
        std::memset(d, 0, sizeof *d);
        d->index = index;
        d->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        d->pixelformat = codes[index];
        if (codes[index] == V4L2_PIX_FMT_MJPEG || codes[index] == V4L2_PIX_FMT_JPEG)
            d->flags = V4L2_FMT_FLAG_COMPRESSED;
        std::snprintf(reinterpret_cast<char*>(d->description), sizeof d->description, "Format %u", index);
        return ok();
    }
    case VIDIOC_REQBUFS: {
        auto* rb = static_cast<v4l2_requestbuffers*>(arg);
        bufferCountsSeen.push_back(rb->count);
        if (rb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || rb->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (node.streaming || queueOwnedElsewhere(fd))
            return fail(EBUSY);
        // Mappings refer to buffers by index, and doMunmap() uses that index to look up the
        // length, so the buffers must not be replaced while any are mapped.
        for (auto& [addr, where] : mappings)
            if (where.first == fd)
                return fail(EBUSY); // buffers still mapped
        node.bufs.clear();
        node.doneOrder.clear();
        // A count of 0 frees the buffers. Otherwise buffersGranted decides if set, or else the
        // request is clamped: 1 becomes 2, 4 stays 4 and 100 becomes 32.
        rb->count = rb->count == 0 ? 0 : node.cfg.buffersGranted.value_or(std::clamp(rb->count, 2u, 32u));
        // Before any VIDIOC_S_FMT the width and height are 0, so the length is 0 too unless
        // bufferLength or sizeImage is set.
        const size_t len = node.cfg.bufferLength ? node.cfg.bufferLength : naturalSize(node);
        node.bufs.resize(rb->count);
        for (Buf& b : node.bufs)
            b.length = len;
        return ok();
    }
    case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= node.bufs.size())
            return fail(EINVAL);
        b->length = uint32_t(node.bufs[b->index].length);
        b->m.offset = uint32_t(off_t(b->index) * kOffsetStep);
        b->flags = V4L2_BUF_FLAG_MAPPED;
        return ok();
    }
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (node.disconnected)
            return fail(ENODEV);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= node.bufs.size())
            return fail(EINVAL);
        Buf& buf = node.bufs[b->index];
        // A buffer can be queued only while the program owns it: not when it already waits to be
        // filled, nor when it is filled but not yet dequeued.
        if (buf.queued || buf.done)
            return fail(EINVAL);
        buf.queued = true;
        // A frame already waiting in pending can go straight into this buffer, and the
        // notification lets a thread blocked in select() or VIDIOC_DQBUF see it.
        fill(node);
        changed.notify_all();
        return ok();
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (node.disconnected)
            return fail(ENODEV);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (!node.streaming)
            return fail(EINVAL);
        fill(node);
        if (node.doneOrder.empty() && (node.openFlags & O_NONBLOCK))
            return fail(EAGAIN);
        // Opened blocking: the driver waits until a buffer is filled, the
        // device goes, streaming stops, or a signal interrupts the wait.
        const unsigned interrupts = selectInterrupts;
        while (node.doneOrder.empty()) {
            // No other thread announces automatic frames, so the waiter wakes itself when the next
            // is due and generates it through fill().
            if (node.cfg.autoFps > 0)
                changed.wait_until(lock, node.nextAuto);
            else
                changed.wait(lock);
            fill(node);
            if (node.disconnected)
                return fail(ENODEV);
            if (!node.streaming)
                return fail(EINVAL);
            // A filled buffer wins over an interruption here, whereas doSelect() checks for the
            // interruption first.
            if (node.doneOrder.empty() && selectInterrupts != interrupts)
                return fail(EINTR);
        }
        const int i = node.doneOrder.front();
        node.doneOrder.pop_front();
        Buf& buf = node.bufs[size_t(i)];
        // The buffer is now neither queued nor done, which makes it the program's until it is
        // queued again.
        buf.done = false;
        b->index = uint32_t(i);
        b->bytesused = buf.bytesused;
        b->sequence = buf.sequence;
        b->field = buf.field;
        b->length = uint32_t(buf.length);
        b->flags = V4L2_BUF_FLAG_MAPPED | buf.flags;
        return ok();
    }
    case VIDIOC_STREAMON: {
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || node.bufs.empty())
            return fail(EINVAL);
        const v4l2_fract interval = node.cfg.interval;
        // A 640x480 YUYV frame is 614400 bytes, so at 1/30 s it needs 18432000 bytes per second,
        // and a limit of 18000000 refuses it. The 64-bit product avoids overflow, and a zero
        // numerator skips the check and the division.
        if (node.cfg.busBytesPerSecond && interval.numerator
            && uint64_t(naturalSize(node)) * interval.denominator / interval.numerator > node.cfg.busBytesPerSecond)
            return fail(ENOSPC);
        node.streaming = true;
        // Makes the first automatic frame due at once if a buffer is queued.
        node.nextAuto = std::chrono::steady_clock::now();
        fill(node);
        changed.notify_all();
        return ok();
    }
    case VIDIOC_STREAMOFF:
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        // All buffers return to the program and filled ones not yet dequeued are discarded, so
        // they must be queued again before another start can deliver anything. Frames in pending
        // stay there.
        node.streaming = false;
        node.doneOrder.clear();
        for (Buf& b : node.bufs)
            b.queued = b.done = false;
        return ok();
    case VIDIOC_G_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        std::memset(&p->parm, 0, sizeof p->parm);
        if (node.cfg.timePerFrame) {
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = node.cfg.interval;
        }
        p->parm.capture.readbuffers = 2;
        return ok();
    }
    case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        if (node.cfg.timePerFrame) {
            const v4l2_fract asked = p->parm.capture.timeperframe;
            // Changes this descriptor's copy only; other open nodes and later opens keep their own
            // interval.
            node.cfg.interval = node.cfg.onSetInterval ? node.cfg.onSetInterval(asked) : asked;
            p->parm.capture.timeperframe = node.cfg.interval;
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        }
        return ok();
    }
    default:
        return fail(ENOTTY);
    }
}

void* FakeV4L2::doMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    std::unique_lock lock(mutex);
    auto it = nodes.find(fd);
    if (it == nodes.end()) {
        lock.unlock();
        return realSysCalls().mmap(addr, length, prot, flags, fd, offset);
    }
    Node& node = it->second;
    auto fail = [&](int err) {
        record("mmap", node.path, -1, err);
        errno = err;
        return MAP_FAILED;
    };
    if (int err = injected("mmap"))
        return fail(err);
    // As the kernel has it: a mapping of a descriptor needs it open for
    // reading, a shared writable one open for reading and writing.
    const int access = node.openFlags & O_ACCMODE;
    if (access == O_WRONLY || ((flags & MAP_SHARED) && (prot & PROT_WRITE) && access != O_RDWR))
        return fail(EACCES);
    const off_t index = offset / kOffsetStep;
    // The length must be exactly what VIDIOC_QUERYBUF reported, without rounding to pages, and the
    // offset must be a whole multiple of the step.
    if (offset % kOffsetStep || index < 0 || size_t(index) >= node.bufs.size()
        || length != node.bufs[size_t(index)].length || !(flags & MAP_SHARED))
        return fail(EINVAL);
    void* mem = ::mmap(nullptr, pageRound(length), prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return fail(errno);
    // From here on fill() writes frames directly to the address the program reads from.
    node.bufs[size_t(index)].mem = mem;
    mappings[mem] = {fd, int(index)};
    record("mmap", node.path, 0, 0);
    return mem;
}

int FakeV4L2::doMunmap(void* addr, size_t length)
{
    std::unique_lock lock(mutex);
    auto m = mappings.find(addr);
    if (m == mappings.end()) {
        lock.unlock();
        return realSysCalls().munmap(addr, length);
    }
    // The key is either a live descriptor or the negative placeholder that doClose() gave a node
    // closed with mappings left.
    Node& node = nodes[m->second.first];
    Buf& buf = node.bufs[size_t(m->second.second)];
    if (length != buf.length) {
        record("munmap", node.path, -1, EINVAL);
        errno = EINVAL;
        return -1;
    }
    ::munmap(addr, pageRound(length));
    if (buf.mem == addr)
        buf.mem = nullptr;
    record("munmap", node.path, 0, 0);
    // Copied out first because erasing the mapping invalidates m.
    const int owner = m->second.first;
    mappings.erase(m);
    if (owner < 0) { // node already closed: drop it once its last mapping is gone
        bool more = false;
        for (auto& [a, where] : mappings)
            more |= where.first == owner;
        if (!more)
            nodes.erase(owner);
    }
    return 0;
}

int FakeV4L2::doSelect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* timeout)
{
    std::unique_lock lock(mutex);
    int fd = -1;
    // One fake node is watched per call, the highest-numbered one in the read set; the write and
    // exception sets play no part for it.
    for (int i = 0; r && i < nfds; ++i)
        if (FD_ISSET(i, r) && nodes.count(i))
            fd = i;
    if (fd < 0) {
        lock.unlock();
        return realSysCalls().select(nfds, r, w, e, timeout);
    }
    const std::string path = nodes[fd].path;
    if (int err = injected("select")) {
        record("select", path, -1, err);
        errno = err;
        return -1;
    }
    const unsigned interrupts = selectInterrupts;
    // A null timeout becomes 24 hours, so the loop below always has a finite deadline.
    const auto deadline = std::chrono::steady_clock::now()
        + (timeout ? std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec)
                   : std::chrono::hours(24));
    for (;;) {
        // Looked up again on every round, because the wait releases the mutex and another thread
        // may have closed the descriptor meanwhile.
        auto it = nodes.find(fd);
        if (it == nodes.end()) {
            errno = EBADF;
            return -1;
        }
        Node& node = it->second;
        fill(node);
        if (selectInterrupts != interrupts) {
            record("select", path, -1, EINTR);
            errno = EINTR;
            return -1;
        }
        if (node.disconnected || !node.doneOrder.empty()) {
            record("select", path, 1, 0);
            return 1; // read set left as it is: fd readable
        }
        auto wake = deadline;
        // Sleeps no longer than until the next automatic frame, which fill() then produces at the
        // top of the next round.
        if (node.cfg.autoFps > 0 && node.streaming)
            wake = std::min(wake, node.nextAuto);
        // Tested after the readiness check, so a zero timeout works as a poll and still reports a
        // buffer that is already filled.
        if (std::chrono::steady_clock::now() >= deadline) {
            FD_ZERO(r);
            record("select", path, 0, 0);
            return 0;
        }
        changed.wait_until(lock, wake);
    }
}

} // namespace korvane::test
