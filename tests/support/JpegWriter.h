#pragma once

// Writes JPEG frames with libjpeg itself, for fixtures and benchmarks: Qt's
// own writer cannot make 4:2:2, which grabbers send, nor restart markers,
// arithmetic coding or CMYK.

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace jpeg_writer {

struct Settings {
    int quality = 85;
    // Luma sampling factors; chroma is 1x1. 1x1 is 4:4:4, 2x1 4:2:2, 2x2 4:2:0.
    int lumaH = 2, lumaV = 1;
    // Sampling of the first chroma component, for unusual layouts.
    int chromaH = 1, chromaV = 1;
    J_COLOR_SPACE jpegSpace = JCS_UNKNOWN; // JCS_UNKNOWN: the library's default for the input
    bool progressive = false;
    bool arithmetic = false;
    bool optimize = false;
    int restartInterval = 0; // in MCUs
    int restartRows = 0; // in MCU rows
};

// `pixels` holds `height` rows of `width` pixels, `components` bytes each
// (1 for JCS_GRAYSCALE, 3 for JCS_RGB, 4 for JCS_CMYK), `stride` bytes apart.
inline QByteArray encode(const uint8_t* pixels, size_t stride, int width, int height, int components,
    J_COLOR_SPACE inSpace, const Settings& s = {})
{
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr jerr {};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = inSpace;
    jpeg_set_defaults(&cinfo);
    if (s.jpegSpace != JCS_UNKNOWN)
        jpeg_set_colorspace(&cinfo, s.jpegSpace);
    jpeg_set_quality(&cinfo, s.quality, TRUE);
    if (cinfo.num_components >= 3) {
        cinfo.comp_info[0].h_samp_factor = s.lumaH;
        cinfo.comp_info[0].v_samp_factor = s.lumaV;
        cinfo.comp_info[1].h_samp_factor = s.chromaH;
        cinfo.comp_info[1].v_samp_factor = s.chromaV;
    }
    if (s.progressive)
        jpeg_simple_progression(&cinfo);
    cinfo.arith_code = s.arithmetic ? TRUE : FALSE;
    cinfo.optimize_coding = s.optimize ? TRUE : FALSE;
    cinfo.restart_interval = unsigned(s.restartInterval);
    cinfo.restart_in_rows = s.restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + size_t(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    QByteArray jpeg(reinterpret_cast<const char*>(out), qsizetype(outSize));
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return jpeg;
}

} // namespace jpeg_writer
