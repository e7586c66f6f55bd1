#include "mjpeg/MjpegDecoder.h"

#include "mjpeg/JpegBands.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include <jpeglib.h>

// The decompressor and its error manager, on the heap so that the library's
// pointers into them stay valid while the owner is moved.
struct MjpegDecoder::State {
    jpeg_decompress_struct info {};
    struct Errors {
        jpeg_error_mgr mgr {};
        std::jmp_buf jump {};
        int warnings = 0;
        char firstWarning[JMSG_LENGTH_MAX] = {};
        char error[JMSG_LENGTH_MAX] = {};
    } errors;
    jpeg_progress_mgr progress {};
    bool created = false;
    bool used = false; // a frame went through since the decompressor was made
    std::vector<uint8_t> bandStream; // a band's own frame
    std::vector<JSAMPLE> spareRow; // rows a band decodes only for their neighbours

    ~State()
    {
        if (created)
            jpeg_destroy_decompress(&info);
    }

    bool create();
    bool renew();
};

namespace {

using State = MjpegDecoder::State;

State::Errors& errorsOf(j_common_ptr info)
{
    return *reinterpret_cast<State::Errors*>(info->err);
}

// Errors end the decode; nothing is written to stderr.
[[noreturn]] void onError(j_common_ptr info)
{
    State::Errors& errors = errorsOf(info);
    info->err->format_message(info, errors.error);
    std::longjmp(errors.jump, 1);
}

// Warnings (level -1) are counted and the first one kept; trace messages
// (levels above 0) are ignored.
void onMessage(j_common_ptr info, int level)
{
    if (level >= 0)
        return;
    State::Errors& errors = errorsOf(info);
    if (errors.warnings++ == 0)
        info->err->format_message(info, errors.firstWarning);
}

void onOutput(j_common_ptr) { }

void onProgress(j_common_ptr common)
{
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (info->progressive_mode && info->input_scan_number > MjpegDecoder::kMaxScans)
        onError(common);
}

size_t rgb888Stride(JDIMENSION width)
{
    return (size_t(width) * 3 + 3) & ~size_t(3);
}

// Inverted (Adobe) CMYK into RGB as the toolkit's reader does it: each
// colour scaled by K.
void cmykRowToRgb(const JSAMPLE* in, JDIMENSION width, uchar* out)
{
    for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
        const int k = in[3];
        out[0] = uchar(k * in[0] / 255);
        out[1] = uchar(k * in[1] / 255);
        out[2] = uchar(k * in[2] / 255);
    }
}

} // namespace

bool State::create()
{
    if (setjmp(errors.jump)) {
        created = false; // out of memory inside the library
        return false;
    }
    jpeg_create_decompress(&info);
    created = true;
    progress.progress_monitor = onProgress;
    info.progress = &progress;
    used = false;
    return true;
}

// The library keeps the tables of one frame for the next (for abbreviated
// streams), so a frame without its own tables would be decoded with those
// of the frame before, which the toolkit's reader refuses. Each frame gets a
// fresh decompressor: a few small allocations against milliseconds of
// decoding.
bool State::renew()
{
    if (!used)
        return created;
    if (created)
        jpeg_destroy_decompress(&info);
    created = false;
    return create();
}

namespace {

// The part that the library may leave by longjmp: no object with a
// destructor lives in this frame, the outputs are the caller's.
bool decodeInto(State& s, const unsigned char* data, unsigned long size, QImage& image, JSAMPLE*& cmykRow)
{
    j_decompress_ptr info = &s.info;
    if (setjmp(s.errors.jump)) {
        jpeg_abort_decompress(info);
        return false;
    }
    jpeg_mem_src(info, data, size);
    jpeg_read_header(info, TRUE);
    // Four-component frames come out of the library as CMYK only; no
    // grabber sends them, they are handled so that no frame the toolkit's
    // reader could show is lost. Everything else, grey included, comes out
    // as R, G, B bytes.
    const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
    info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    const JDIMENSION width = info->image_width, height = info->image_height;
    if (width == 0 || height == 0 || height > MjpegDecoder::kMaxImageBytes / rgb888Stride(width)) {
        std::snprintf(
            s.errors.error, sizeof s.errors.error, "%u x %u Pixel: zu groß", unsigned(width), unsigned(height));
        jpeg_abort_decompress(info);
        return false;
    }
    image = QImage(int(width), int(height), QImage::Format_RGB888);
    if (cmyk)
        cmykRow = new (std::nothrow) JSAMPLE[size_t(width) * 4];
    if (image.isNull() || (cmyk && !cmykRow)) {
        std::snprintf(s.errors.error, sizeof s.errors.error, "kein Speicher für %u x %u Pixel", unsigned(width),
            unsigned(height));
        jpeg_abort_decompress(info);
        return false;
    }
    jpeg_start_decompress(info);
    uchar* const bits = image.bits();
    const size_t stride = size_t(image.bytesPerLine());
    while (info->output_scanline < info->output_height) {
        uchar* const line = bits + stride * info->output_scanline;
        JSAMPROW row = cmyk ? cmykRow : line;
        if (jpeg_read_scanlines(info, &row, 1) != 1)
            break;
        if (cmyk)
            cmykRowToRgb(cmykRow, width, line);
    }
    jpeg_finish_decompress(info);
    return true;
}

// A band's own frame into its rows of the picture. As decodeInto(): what the
// library may leave by longjmp.
bool bandInto(State& s, const std::vector<uint8_t>& stream, const JpegBands& layout, const JpegBand& band, uchar* bits,
    size_t stride, JSAMPLE* spare)
{
    j_decompress_ptr info = &s.info;
    if (setjmp(s.errors.jump)) {
        jpeg_abort_decompress(info);
        return false;
    }
    jpeg_mem_src(info, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(info, TRUE);
    if (info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK
        || info->image_width != JDIMENSION(layout.width()) || info->image_height != JDIMENSION(band.rows)) {
        jpeg_abort_decompress(info);
        return false;
    }
    info->out_color_space = JCS_RGB;
    jpeg_start_decompress(info);
    const JDIMENSION end = JDIMENSION(band.ownedBottom - band.top);
    while (info->output_scanline < end) {
        const int y = band.top + int(info->output_scanline);
        JSAMPROW row = y >= band.ownedTop ? bits + stride * size_t(y) : spare;
        if (jpeg_read_scanlines(info, &row, 1) != 1) {
            jpeg_abort_decompress(info);
            return false;
        }
    }
    // A band that ends inside an interval leaves the rest to the next band,
    // which checks it.
    if (band.toEnd)
        jpeg_finish_decompress(info);
    else
        jpeg_abort_decompress(info);
    return true;
}

} // namespace

MjpegDecoder::MjpegDecoder()
{
    auto s = std::unique_ptr<State>(new (std::nothrow) State);
    if (!s)
        return;
    s->info.err = jpeg_std_error(&s->errors.mgr);
    s->errors.mgr.error_exit = onError;
    s->errors.mgr.emit_message = onMessage;
    s->errors.mgr.output_message = onOutput;
    if (s->create())
        state = std::move(s);
}

MjpegDecoder::~MjpegDecoder() = default;

MjpegDecoder::MjpegDecoder(MjpegDecoder&& other) noexcept
    : state(std::move(other.state))
    , lastWarning(std::move(other.lastWarning))
    , lastError(std::move(other.lastError))
    , lastBands(other.lastBands)
{ }

MjpegDecoder& MjpegDecoder::operator=(MjpegDecoder&& other) noexcept
{
    if (this != &other) {
        state = std::move(other.state);
        lastWarning = std::move(other.lastWarning);
        lastError = std::move(other.lastError);
        lastBands = other.lastBands;
    }
    return *this;
}

QImage MjpegDecoder::decode(const void* data, size_t size)
{
    lastWarning.clear();
    lastError.clear();
    if (size == 0 || !data || size > ULONG_MAX) {
        lastError = size == 0 || !data ? QStringLiteral("leerer Frame") : QStringLiteral("Frame zu groß");
        return {};
    }
    if (!state || !state->renew()) {
        state.reset();
        lastError = QStringLiteral("kein Dekoder");
        return {};
    }
    state->used = true;
    state->errors.warnings = 0;
    state->errors.error[0] = 0;
    QImage image;
    JSAMPLE* cmykRow = nullptr;
    const bool ok
        = decodeInto(*state, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size), image, cmykRow);
    delete[] cmykRow;
    if (!ok) {
        lastError = QString::fromLocal8Bit(state->errors.error);
        return {};
    }
    if (state->errors.warnings > 0)
        lastWarning = QString::fromLocal8Bit(state->errors.firstWarning);
    return image;
}

bool MjpegDecoder::decodeBand(
    const void* data, const JpegBands& layout, const JpegBand& band, uchar* bits, size_t stride)
{
    if (!data || !bits || !state || !state->renew())
        return false;
    State& s = *state;
    s.used = true;
    s.errors.warnings = 0;
    s.errors.error[0] = 0;
    layout.buildStream(static_cast<const uint8_t*>(data), band, s.bandStream);
    s.spareRow.resize(size_t(layout.width()) * 3);
    const bool ok = bandInto(s, s.bandStream, layout, band, bits, stride, s.spareRow.data());
    return ok && s.errors.warnings == 0;
}

QImage MjpegDecoder::decodeInBands(const void* data, size_t size, int bands)
{
    lastBands = 0;
    JpegBands layout;
    if (bands < 2 || !layout.scan(static_cast<const uint8_t*>(data), size)
        || size_t(layout.height()) > kMaxImageBytes / rgb888Stride(JDIMENSION(layout.width())))
        return decode(data, size);
    const std::vector<JpegBand> plan = layout.plan(bands);
    QImage image(layout.width(), layout.height(), QImage::Format_RGB888);
    if (plan.size() < 2 || image.isNull())
        return decode(data, size);
    uchar* const bits = image.bits();
    for (const JpegBand& band : plan)
        if (!decodeBand(data, layout, band, bits, size_t(image.bytesPerLine())))
            return decode(data, size);
    lastWarning.clear();
    lastError.clear();
    lastBands = int(plan.size());
    return image;
}
