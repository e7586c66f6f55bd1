// The grabber's own firmware, as far as the system cases need one: feeds the
// f_uvc gadget function's V4L2 output node, so that the host's uvcvideo sees
// a USB HDMI grabber. It answers the class requests that f_uvc passes up as
// events (linux/usb/g_uvc.h): probe and commit of the streaming interface,
// the requests for the camera terminal's and processing unit's controls and
// the video control interface's error code; on STREAMON it streams frames
// at the committed interval, on STREAMOFF or a disconnect it stops.
//
// Formats, sizes and intervals are those configfs gave the function, read
// back from the node (ENUM_FMT, ENUM_FRAMESIZES, ENUM_FRAMEINTERVALS), so the
// case's gadget definition is the only one. Every picture carries its number
// (0..kPictures-1) as eight black or white cells in its top 16 rows and the
// same colour bars below, so a frame tells which one it is and a still
// screenshot looks the same whichever arrived last. Motion-JPEG frames
// alternate between with and without their Huffman tables (DHT), as
// grabbers send them; raw frames (YUYV, UYVY, NV12) are made from the same
// picture. Each distinct frame is written to the frames directory, named
// <FOURCC>-<W>x<H>-<N>.<jpg|raw>, for the host to compare with what arrives.
//
//   korvane-usb-feeder --node DEV --streaming-intf N --frames DIR [--log FILE]
//
// Logs one line per event to stdout; runs until SIGTERM or SIGINT.

#include <linux/usb/ch9.h>
#include <linux/usb/g_uvc.h>
#include <linux/usb/video.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h> // after <cstdio>: it uses FILE and size_t

namespace {

// A single-threaded poll loop serves two sources: events from the gadget node and a timer that
// paces the frames. Before it starts, the formats are read from the node and every picture is
// rendered into memory, because negotiation needs the sizes and streaming only copies. A host's
// SET_CUR arrives in two steps, a setup event that notes the target and a data event that carries
// the value. The negotiated result is kept in probe and commit, and commit alone decides what the
// next stream sends. From then on each timer tick reclaims finished buffers and queues at most one
// picture.
constexpr int kPictures = 8;
// Only a request: the driver may grant another number, and streamOn sizes its list from the
// answer.
constexpr int kBufferCount = 4;
constexpr unsigned kPayload = 3072; // the streaming endpoint's bytes per microframe

// The type a signal handler may write portably. The handler does nothing else; the poll loop reads
// the flag on each pass.
volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

// The first character sits in the lowest byte: 0x56595559 becomes "YUYV".
std::string fourcc(uint32_t f)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += char((f >> (8 * i)) & 0xff);
    return s;
}

struct Frame {
    int width = 0, height = 0;
    // Not left empty by enumerate, so fill can take the first one as the default.
    std::vector<uint32_t> intervals; // 100 ns units
    std::vector<std::vector<uint8_t>> data; // one per picture number
    // Largest of the pictures' sizes. It goes to the host as the maximum frame size and to the
    // driver as sizeimage, so one buffer size is asked for that fits them all.
    uint32_t maxSize = 0;
};

// The position in the list is the protocol's format index minus one, so the order of enumeration
// must be kept.
struct Format {
    uint32_t pixelformat = 0;
    std::vector<Frame> frames; // frame index i + 1
};

// --- the picture -------------------------------------------------------

struct Rgb {
    uint8_t r, g, b;
};

// Eight flat colour bars, and the number as eight cells in the top 16 rows.
Rgb pixelOf(int x, int y, int width, int number)
{
    static const Rgb bars[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16}, {235, 16, 235},
        {235, 16, 16}, {16, 16, 235}, {16, 16, 16}};
    if (y < 16) {
        // The leftmost cell is the highest bit. At width 640 a cell is 80 pixels wide, so x = 560
        // falls in cell 7, which shows bit 0; number 5 lights cells 5 and 7.
        const int cell = x * 8 / width;
        const bool on = (number >> (7 - cell)) & 1;
        return on ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    }
    return bars[std::min(7, x * 8 / width)];
}

// Full-range BT.601, as the program's converter reads it back.
void toYuvExact(Rgb c, int& y, int& u, int& v)
{
    const double r = c.r, g = c.g, b = c.b;
    // Adding 0.5 rounds to nearest, and 128.5 is that plus the chroma offset of 128. The clamp
    // matters at the edge: blue at 255 gives 127.5 + 128.5 = 256 for u, which would wrap to 0 in a
    // byte.
    y = std::clamp(int(0.299 * r + 0.587 * g + 0.114 * b + 0.5), 0, 255);
    u = std::clamp(int(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.5), 0, 255);
    v = std::clamp(int(0.5 * r - 0.418688 * g - 0.081312 * b + 128.5), 0, 255);
}

// The picture has few colours: each converted once.
void toYuv(Rgb c, int& y, int& u, int& v)
{
    static std::map<uint32_t, std::array<int, 3>> known;
    // One byte per channel, so distinct colours cannot share a key: (235, 16, 16) becomes
    // 0xEB1010.
    const uint32_t key = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
    auto it = known.find(key);
    if (it == known.end()) {
        std::array<int, 3> yuv {};
        toYuvExact(c, yuv[0], yuv[1], yuv[2]);
        it = known.emplace(key, yuv).first;
    }
    y = it->second[0], u = it->second[1], v = it->second[2];
}

std::vector<uint8_t> rawPicture(uint32_t pixelformat, int w, int h, int number)
{
    std::vector<uint8_t> out;
    if (pixelformat == V4L2_PIX_FMT_NV12) {
        // A full plane of Y, then U and V interleaved at half the height: 4x4 pixels take 16 + 8 =
        // 24 bytes.
        out.resize(size_t(w) * h * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int Y, U, V;
                toYuv(pixelOf(x, y, w, number), Y, U, V);
                out[size_t(y) * w + x] = uint8_t(Y);
                // Each 2x2 block takes its chroma from its top left pixel, with no averaging. In a
                // 4x4 picture pixel (2, 2) puts U at 16 + 4 + 2 = 22 and V at 23.
                if (!(x & 1) && !(y & 1)) {
                    uint8_t* c = &out[size_t(w) * h + size_t(y / 2) * w + x];
                    c[0] = uint8_t(U);
                    c[1] = uint8_t(V);
                }
            }
        return out;
    }
    // Whatever is not NV12 gets two bytes per pixel, in YUYV order unless it is UYVY.
    out.resize(size_t(w) * h * 2);
    const bool uyvy = pixelformat == V4L2_PIX_FMT_UYVY;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            int Y0, U, V, Y1, u1, v1;
            toYuv(pixelOf(x, y, w, number), Y0, U, V);
            // A pair of pixels shares one U and V, taken from the left pixel. u1 and v1 are
            // computed but not stored.
            toYuv(pixelOf(x + 1, y, w, number), Y1, u1, v1);
            uint8_t* p = &out[(size_t(y) * w + x) * 2];
            if (uyvy) {
                p[0] = uint8_t(U), p[1] = uint8_t(Y0), p[2] = uint8_t(V), p[3] = uint8_t(Y1);
            } else {
                p[0] = uint8_t(Y0), p[1] = uint8_t(U), p[2] = uint8_t(Y1), p[3] = uint8_t(V);
            }
        }
    return out;
}

// libjpeg at quality 90, 4:2:2 as grabbers encode, with its standard tables.
std::vector<uint8_t> jpegPicture(int w, int h, int number)
{
    jpeg_compress_struct c {};
    jpeg_error_mgr err {};
    // libjpeg's standard handler ends the process on a fatal error, which is why no call below is
    // checked.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // Null and zero make libjpeg allocate the output itself. It may move the buffer as it grows,
    // so mem and size are read only after jpeg_finish_compress, and the memory is ours to free.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // Luma at 2x1 against chroma at 1x1 is 4:2:2. This has to follow jpeg_set_defaults, which
    // would otherwise put back its own 2x2 sampling.
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; ++x) {
            // jpeg_write_scanlines advances next_scanline, so it serves as both row number and
            // loop counter.
            const Rgb p = pixelOf(x, int(c.next_scanline), w, number);
            row[size_t(x) * 3] = p.r, row[size_t(x) * 3 + 1] = p.g, row[size_t(x) * 3 + 2] = p.b;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(mem, mem + size);
    jpeg_destroy_compress(&c);
    free(mem);
    return out;
}

// The frame without its DHT segments: the decoder must then use the standard
// tables, which are the ones libjpeg encoded with.
std::vector<uint8_t> withoutDht(const std::vector<uint8_t>& in)
{
    // The start-of-image marker is two bytes without a length field, so it is copied before the
    // segment walk begins.
    std::vector<uint8_t> out(in.begin(), in.begin() + 2);
    size_t i = 2;
    while (i + 4 <= in.size() && in[i] == 0xff) {
        const uint8_t marker = in[i + 1];
        // The length is big-endian and counts its own two bytes but not the marker: 00 1F is 31,
        // so the segment takes 33 bytes in all.
        const size_t len = size_t(in[i + 2]) << 8 | in[i + 3];
        if (marker == 0xda) // start of scan: the rest is entropy-coded data
            break;
        if (marker != 0xc4)
            out.insert(out.end(), in.begin() + long(i), in.begin() + long(i + 2 + len));
        i += 2 + len;
    }
    // i stands on the start-of-scan marker after the break, so the scan header and all the coded
    // data are copied untouched.
    out.insert(out.end(), in.begin() + long(i), in.end());
    return out;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& data)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Closed even after a short write. fclose flushes what is still buffered, so a full disk may
    // show only in its result.
    return std::fclose(f) == 0 && ok;
}

// --- the device --------------------------------------------------------

class Feeder
{
public:
    // Borrows fd: main opens it, non-blocking as tick needs, and closes it after run. Call
    // enumerate, makeFrames and run in that order.
    Feeder(int fd, int streamingIntf, std::string framesDir)
        : fd(fd)
        , streamingIntf(streamingIntf)
        , framesDir(std::move(framesDir))
    {
    }

    bool enumerate();
    void makeFrames();
    int run();

private:
    void onSetup(const usb_ctrlrequest& req);
    void onData(const uvc_request_data& data);
    void streamOn();
    void streamOff();
    void tick();
    void respond(const void* data, int length);
    void stall();
    uvc_streaming_control fill(const uvc_streaming_control& asked) const;
    const Frame* frameOf(const uvc_streaming_control& c) const;

    int fd;
    int streamingIntf;
    std::string framesDir;
    std::vector<Format> formats;
    // probe is the latest proposal, commit the one streamed. Both start as zeros, which frameOf
    // rejects because indices begin at 1.
    uvc_streaming_control probe {}, commit {};
    int pendingControl = 0; // the control a SET_CUR's data stage is for
    // -1 sends the data stage to probe or commit; otherwise this is the key under which
    // controlValues stores it.
    int pendingEntity = -1;
    std::map<int, std::vector<uint8_t>> controlValues; // (entity << 8 | selector) -> value
    bool streaming = false;
    // Disarmed while nothing streams.
    int timer = -1;
    struct Mapped {
        // MAP_FAILED means not mapped, so streamOff can clean up after a start that stopped
        // halfway.
        void* start = MAP_FAILED;
        size_t length = 0;
        // True from VIDIOC_QBUF until VIDIOC_DQBUF. The memory must not be written in between, as
        // the driver is reading it.
        bool queued = false;
    };
    std::vector<Mapped> buffers;
    // sequence counts intervals and sent counts queued pictures, so they drift apart when pictures
    // are dropped. Neither is reset between streams.
    long sequence = 0;
    long sent = 0;
};

bool Feeder::enumerate()
{
    // Each of the three nested loops runs until the driver refuses an index, which is how V4L2
    // ends a list.
    for (uint32_t fi = 0;; ++fi) {
        v4l2_fmtdesc fmt {};
        fmt.index = fi;
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &fmt) == -1)
            break;
        Format f;
        f.pixelformat = fmt.pixelformat;
        for (uint32_t si = 0;; ++si) {
            v4l2_frmsizeenum size {};
            size.index = si;
            size.pixel_format = fmt.pixelformat;
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == -1)
                break;
            Frame fr;
            fr.width = int(size.discrete.width);
            fr.height = int(size.discrete.height);
            for (uint32_t ii = 0;; ++ii) {
                v4l2_frmivalenum ival {};
                ival.index = ii;
                ival.pixel_format = fmt.pixelformat;
                ival.width = size.discrete.width;
                ival.height = size.discrete.height;
                if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == -1)
                    break;
                // Seconds as a fraction become 100 ns units: 1/30 gives 10000000 / 30 = 333333.
                // The product is 64-bit because a numerator above 429 would overflow 32 bits.
                fr.intervals.push_back(
                    uint32_t(uint64_t(ival.discrete.numerator) * 10000000 / ival.discrete.denominator));
            }
            // Without a listed interval the size is offered at about 30 frames a second.
            if (fr.intervals.empty())
                fr.intervals.push_back(333333);
            f.frames.push_back(std::move(fr));
        }
        std::printf("format %u: %s, %zu sizes\n", fi + 1, fourcc(f.pixelformat).c_str(), f.frames.size());
        formats.push_back(std::move(f));
    }
    // With no format there is nothing to clamp a request to, so main stops on false.
    return !formats.empty();
}

void Feeder::makeFrames()
{
    for (Format& f : formats)
        for (Frame& fr : f.frames) {
            for (int n = 0; n < kPictures; ++n) {
                std::vector<uint8_t> d;
                if (f.pixelformat == V4L2_PIX_FMT_MJPEG) {
                    d = jpegPicture(fr.width, fr.height, n);
                    if (n & 1)
                        d = withoutDht(d);
                } else {
                    d = rawPicture(f.pixelformat, fr.width, fr.height, n);
                }
                const std::string name = framesDir + "/" + fourcc(f.pixelformat) + "-" + std::to_string(fr.width)
                    + "x" + std::to_string(fr.height) + "-" + std::to_string(n)
                    + (f.pixelformat == V4L2_PIX_FMT_MJPEG ? ".jpg" : ".raw");
                // Only reported: the stream is served from memory, so the host still gets this
                // picture.
                if (!writeFile(name, d))
                    std::printf("cannot write %s\n", name.c_str());
                fr.maxSize = std::max(fr.maxSize, uint32_t(d.size()));
                // Comes last because the move empties d. Appending in order makes data[n] picture
                // n.
                fr.data.push_back(std::move(d));
            }
            std::printf("frames %s %dx%d: %u bytes at most\n", fourcc(f.pixelformat).c_str(), fr.width, fr.height,
                fr.maxSize);
        }
}

// Turns the protocol's 1-based indices into a Frame, or null when either is out of range, as after
// startup when no commit has come.
const Frame* Feeder::frameOf(const uvc_streaming_control& c) const
{
    if (c.bFormatIndex < 1 || c.bFormatIndex > formats.size())
        return nullptr;
    const Format& f = formats[c.bFormatIndex - 1];
    if (c.bFrameIndex < 1 || c.bFrameIndex > f.frames.size())
        return nullptr;
    return &f.frames[c.bFrameIndex - 1];
}

// What the device makes of a probe: the format and frame clamped to what it
// has, an interval it offers (the nearest), and its own sizes.
uvc_streaming_control Feeder::fill(const uvc_streaming_control& asked) const
{
    uvc_streaming_control c {};
    c.bmHint = asked.bmHint;
    // With two formats, 0 becomes 1 and 9 becomes 2. The format is settled first because the range
    // for the frame index depends on it.
    c.bFormatIndex = uint8_t(std::clamp<int>(asked.bFormatIndex, 1, int(formats.size())));
    const Format& f = formats[c.bFormatIndex - 1];
    c.bFrameIndex = uint8_t(std::clamp<int>(asked.bFrameIndex, 1, int(f.frames.size())));
    const Frame& fr = f.frames[c.bFrameIndex - 1];
    uint32_t interval = fr.intervals.front();
    const uint32_t want = asked.dwFrameInterval;
    // Zero means no wish and keeps the first interval. Otherwise the smallest distance wins:
    // 400000 against 333333 and 666666 is off by 66667 and 266666, so 333333 is used. On a tie the
    // earlier one stays. The casts make the difference signed.
    if (want)
        for (uint32_t i : fr.intervals)
            if (std::abs(long(i) - long(want)) < std::abs(long(interval) - long(want)))
                interval = i;
    c.dwFrameInterval = interval;
    c.dwMaxVideoFrameSize = fr.maxSize;
    c.dwMaxPayloadTransferSize = kPayload;
    c.dwClockFrequency = 48000000;
    c.bmFramingInfo = 3;
    c.bPreferedVersion = 1;
    c.bMinVersion = 1;
    c.bMaxVersion = 1;
    return c;
}

// Answers the control request in progress. With null data and a positive length it only states how
// many bytes to receive from the host; the copy is capped at the size of r.data.
void Feeder::respond(const void* data, int length)
{
    uvc_request_data r {};
    r.length = length;
    if (data && length > 0)
        std::memcpy(r.data, data, size_t(std::min<int>(length, int(sizeof r.data))));
    if (xioctl(fd, UVCIOC_SEND_RESPONSE, &r) == -1)
        std::printf("UVCIOC_SEND_RESPONSE: %s\n", std::strerror(errno));
}

void Feeder::stall()
{
    // A negative length tells the gadget driver to stall the control endpoint, which the host sees
    // as a refused request.
    respond(nullptr, -1);
}

// Answers the setup stage, with data, a request for the data stage or a stall. wValue holds the
// selector in its high byte; wIndex holds the interface in its low byte and the entity in its high
// byte. So wValue 0x0100 with wIndex 0x0001 is selector 1 on interface 1, entity 0.
void Feeder::onSetup(const usb_ctrlrequest& req)
{
    const int request = req.bRequest;
    const int selector = req.wValue >> 8;
    const int intf = req.wIndex & 0xff;
    const int entity = req.wIndex >> 8;
    const int length = req.wLength;
    if ((req.bRequestType & USB_TYPE_MASK) != USB_TYPE_CLASS
        || (req.bRequestType & USB_RECIP_MASK) != USB_RECIP_INTERFACE) {
        stall();
        return;
    }
    if (intf == streamingIntf && entity == 0) {
        if (selector != UVC_VS_PROBE_CONTROL && selector != UVC_VS_COMMIT_CONTROL) {
            stall();
            return;
        }
        uvc_streaming_control c {};
        switch (request) {
        case UVC_SET_CUR:
            // The data event does not say which control it belongs to, so the selector is kept for
            // onData. Clearing pendingEntity stops the bytes from being stored as a control value.
            pendingControl = selector;
            pendingEntity = -1;
            respond(nullptr, length); // receives the data stage
            return;
        case UVC_GET_CUR:
            c = selector == UVC_VS_PROBE_CONTROL ? probe : commit;
            break;
        case UVC_GET_MIN:
        case UVC_GET_DEF: {
            // The interval is left zero, so fill picks the first one listed. Minimum and default
            // are the same answer.
            uvc_streaming_control first {};
            first.bFormatIndex = 1;
            first.bFrameIndex = 1;
            c = fill(first);
            break;
        }
        case UVC_GET_MAX: {
            uvc_streaming_control last {};
            // The last frame of the last format. The interval is again the first listed, since
            // none is asked for.
            last.bFormatIndex = uint8_t(formats.size());
            last.bFrameIndex = uint8_t(formats.back().frames.size());
            c = fill(last);
            break;
        }
        case UVC_GET_RES:
            break; // all zero
        case UVC_GET_LEN: {
            const uint16_t n = sizeof(uvc_streaming_control);
            respond(&n, std::min<int>(length, 2));
            return;
        }
        case UVC_GET_INFO: {
            const uint8_t info = 0x03; // GET and SET
            respond(&info, std::min<int>(length, 1));
            return;
        }
        default:
            stall();
            return;
        }
        // A host that asks for less than the whole structure gets its leading fields.
        respond(&c, std::min<int>(length, int(sizeof c)));
        return;
    }
    // The video control interface and its entities: every control the
    // descriptors announce can be read and set, with a range of 0..255.
    const int key = entity << 8 | selector;
    // At least one byte, so that value[0] exists even when the host asks for zero.
    std::vector<uint8_t> value(size_t(std::max(length, 1)), 0);
    switch (request) {
    case UVC_SET_CUR:
        pendingControl = 0;
        pendingEntity = key;
        respond(nullptr, length);
        return;
    case UVC_GET_INFO:
        // Entity 0 is the control interface itself, whose controls are reported as readable only.
        value[0] = entity == 0 ? 0x01 : 0x03;
        break;
    case UVC_GET_MIN:
        break;
    case UVC_GET_MAX:
        // Only the lowest byte is set, so a two-byte control reads FF 00, which is 255 in USB byte
        // order.
        value[0] = 0xff;
        break;
    case UVC_GET_RES:
        value[0] = 1;
        break;
    case UVC_GET_LEN:
        value[0] = uint8_t(length);
        break;
    case UVC_GET_DEF:
    case UVC_GET_CUR:
        if (controlValues.count(key))
            value = controlValues[key];
        else if (entity != 0)
            value[0] = 1;
        // The stored value may have another length than this request, and respond copies length
        // bytes from it.
        value.resize(size_t(std::max(length, 1)));
        break;
    default:
        stall();
        return;
    }
    respond(value.data(), length);
}

void Feeder::onData(const uvc_request_data& data)
{
    // Second half of a SET_CUR. onSetup left either an entity key or a streaming selector, and
    // that decides where the bytes go.
    if (pendingEntity >= 0) {
        controlValues[pendingEntity] = std::vector<uint8_t>(data.data, data.data + std::max(0, data.length));
        pendingEntity = -1;
        return;
    }
    uvc_streaming_control asked {};
    // Copies no more than either side holds. Fields missing from a short structure stay zero, and
    // fill replaces those it negotiates.
    std::memcpy(&asked, data.data, std::min(sizeof asked, size_t(std::max(0, data.length))));
    const uvc_streaming_control c = fill(asked);
    if (pendingControl == UVC_VS_PROBE_CONTROL) {
        probe = c;
        std::printf("probe: format %u frame %u interval %u\n", c.bFormatIndex, c.bFrameIndex, c.dwFrameInterval);
    } else if (pendingControl == UVC_VS_COMMIT_CONTROL) {
        commit = c;
        // Used without a null check: it relies on fill having put both indices in range.
        const Frame* fr = frameOf(commit);
        v4l2_format fmt {};
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        fmt.fmt.pix.pixelformat = formats[commit.bFormatIndex - 1].pixelformat;
        fmt.fmt.pix.width = uint32_t(fr->width);
        fmt.fmt.pix.height = uint32_t(fr->height);
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        // The driver sizes its buffers from this, so the format has to be set before streamOn
        // requests them.
        fmt.fmt.pix.sizeimage = fr->maxSize;
        if (xioctl(fd, VIDIOC_S_FMT, &fmt) == -1)
            std::printf("VIDIOC_S_FMT: %s\n", std::strerror(errno));
        // The interval counts units of 100 ns, so two zeros after it make nanoseconds: 333333
        // prints as 33333300.
        std::printf("commit: %s %dx%d every %u00 ns\n", fourcc(fmt.fmt.pix.pixelformat).c_str(), fr->width,
            fr->height, commit.dwFrameInterval);
    }
    pendingControl = 0;
}

void Feeder::streamOn()
{
    // A second STREAMON starts afresh: the old mappings and buffers are released before new ones
    // are requested.
    if (streaming)
        streamOff();
    const Frame* fr = frameOf(commit);
    if (!fr) {
        std::printf("STREAMON without a commit\n");
        return;
    }
    v4l2_requestbuffers rb {};
    rb.count = kBufferCount;
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &rb) == -1) {
        std::printf("VIDIOC_REQBUFS: %s\n", std::strerror(errno));
        return;
    }
    buffers.assign(rb.count, Mapped {});
    for (uint32_t i = 0; i < rb.count; ++i) {
        v4l2_buffer b {};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) == -1) {
            std::printf("VIDIOC_QUERYBUF: %s\n", std::strerror(errno));
            return;
        }
        buffers[i].length = b.length;
        buffers[i].start = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (buffers[i].start == MAP_FAILED) {
            std::printf("mmap: %s\n", std::strerror(errno));
            return;
        }
    }
    // Must be set before the call to tick, which does nothing while it is false.
    streaming = true;
    tick(); // the first frame is there when the host starts to read
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1)
        std::printf("VIDIOC_STREAMON: %s\n", std::strerror(errno));
    // 333333 units are 33333300 ns. Seconds are split off because tv_nsec must stay below one
    // second: 10000000 units become 1 s and 0 ns.
    const long ns = long(commit.dwFrameInterval) * 100;
    itimerspec its {};
    its.it_interval.tv_sec = ns / 1000000000;
    its.it_interval.tv_nsec = ns % 1000000000;
    // The first expiry is one interval away, since tick has already queued a picture. A zero
    // it_value would leave the timer disarmed.
    its.it_value = its.it_interval;
    timerfd_settime(timer, 0, &its, nullptr);
    std::printf("streaming %zu buffers\n", buffers.size());
    std::fflush(stdout);
}

// Undoes streamOn in reverse. It also runs on a disconnect and at exit when nothing streams; then
// only the message is left out.
void Feeder::streamOff()
{
    // An all-zero setting disarms the timer.
    itimerspec off {};
    timerfd_settime(timer, 0, &off, nullptr);
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    for (Mapped& m : buffers)
        if (m.start != MAP_FAILED)
            munmap(m.start, m.length);
    buffers.clear();
    // A count of zero frees the driver's buffers. The mappings go first, since a driver may refuse
    // while they exist.
    v4l2_requestbuffers rb {};
    rb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    rb.memory = V4L2_MEMORY_MMAP;
    xioctl(fd, VIDIOC_REQBUFS, &rb);
    if (streaming)
        std::printf("stopped after %ld frames\n", sent);
    streaming = false;
    std::fflush(stdout);
}

// One frame interval: take back what the gadget has sent, then queue the
// next picture if a buffer is free. A host that reads slower than the rate
// loses pictures here, as a grabber whose buffers are full drops them.
void Feeder::tick()
{
    if (!streaming)
        return;
    // Relies on the node being non-blocking: the call fails once no finished buffer is left. On a
    // blocking node it would wait here and hold up the events.
    for (;;) {
        v4l2_buffer b {};
        b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &b) == -1)
            break;
        if (b.index < buffers.size())
            buffers[b.index].queued = false;
    }
    // Advances even when no buffer is free, so a dropped picture leaves a gap in the numbers the
    // host sees: 4, then 6. After 7 it starts again at 0.
    const int number = int(sequence++ % kPictures);
    const Frame* fr = frameOf(commit);
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].queued)
            continue;
        const std::vector<uint8_t>& d = fr->data[size_t(number)];
        const size_t n = std::min(d.size(), buffers[i].length);
        std::memcpy(buffers[i].start, d.data(), n);
        v4l2_buffer b {};
        b.index = uint32_t(i);
        b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        b.memory = V4L2_MEMORY_MMAP;
        // The picture's own length, since a JPEG may be shorter than the buffer.
        b.bytesused = uint32_t(n);
        b.field = V4L2_FIELD_NONE;
        if (xioctl(fd, VIDIOC_QBUF, &b) == -1) {
            std::printf("VIDIOC_QBUF: %s\n", std::strerror(errno));
            return;
        }
        buffers[i].queued = true;
        ++sent;
        // One picture per interval, even if several buffers are free; otherwise the stream would
        // outrun the committed rate.
        return;
    }
}

int Feeder::run()
{
    // Created unarmed, so poll reports nothing for it until streamOn sets an interval.
    timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    for (unsigned type : {UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_STREAMON, UVC_EVENT_STREAMOFF,
             UVC_EVENT_DATA, UVC_EVENT_SETUP}) {
        v4l2_event_subscription sub {};
        sub.type = type;
        if (xioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub) == -1) {
            std::printf("VIDIOC_SUBSCRIBE_EVENT %u: %s\n", type, std::strerror(errno));
            return 1;
        }
    }
    // Printed only once every subscription is in place, so whoever waits for this line can connect
    // without an event being missed.
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stopRequested) {
        // V4L2 signals pending events as POLLPRI, not POLLIN.
        pollfd p[2] = {{fd, POLLPRI, 0}, {timer, POLLIN, 0}};
        // The timeout bounds the delay in stopping to about a second when a signal lands between
        // the check of the flag and this call.
        if (poll(p, 2, 1000) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents & POLLIN) {
            // The read clears the timer's ready state. The count is not used, so several missed
            // intervals lead to one tick, not a burst.
            uint64_t expirations;
            if (read(timer, &expirations, sizeof expirations) > 0)
                tick();
        }
        if (!(p[0].revents & POLLPRI))
            continue;
        v4l2_event ev {};
        // One event per pass; if more are waiting, the next poll returns at once.
        if (xioctl(fd, VIDIOC_DQEVENT, &ev) == -1)
            continue;
        // The UVC payload lies in the event's generic data bytes, and ev.type tells which member
        // of uvc_event is valid.
        const auto* uev = reinterpret_cast<const uvc_event*>(&ev.u.data);
        switch (ev.type) {
        case UVC_EVENT_CONNECT:
            std::printf("connect (speed %d)\n", int(uev->speed));
            break;
        case UVC_EVENT_DISCONNECT:
            std::printf("disconnect\n");
            streamOff();
            break;
        case UVC_EVENT_SETUP:
            onSetup(uev->req);
            break;
        case UVC_EVENT_DATA:
            onData(uev->data);
            break;
        case UVC_EVENT_STREAMON:
            std::printf("streamon\n");
            streamOn();
            break;
        case UVC_EVENT_STREAMOFF:
            std::printf("streamoff\n");
            streamOff();
            break;
        default:
            break;
        }
        std::fflush(stdout);
    }
    streamOff();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string node, framesDir = ".";
    int streamingIntf = 1;
    // Options are read in pairs, so a last word without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--node")
            node = argv[i + 1];
        else if (a == "--streaming-intf")
            streamingIntf = std::atoi(argv[i + 1]);
        else if (a == "--frames")
            framesDir = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (node.empty()) {
        std::fprintf(stderr, "usage: korvane-usb-feeder --node DEV --streaming-intf N --frames DIR\n");
        return 2;
    }
    // Line buffering even into a pipe or file, so a reader sees each line at once. It has to come
    // before the first output to stdout.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Installed before the pictures are made: a signal during that work sets the flag, and run
    // then leaves its loop at the first check.
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::printf("cannot open %s: %s\n", node.c_str(), std::strerror(errno));
        return 1;
    }
    Feeder feeder(fd, streamingIntf, framesDir);
    if (!feeder.enumerate()) {
        std::printf("%s lists no formats\n", node.c_str());
        return 1;
    }
    feeder.makeFrames();
    const int rc = feeder.run();
    close(fd);
    return rc;
}
