#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <vector>

// Bilinear filtering of an RGB32 picture with pixel centres aligned, for
// targets at most 2× smaller in each direction. Written here rather than
// taken from libyuv, whose bilinear filter aligns the corner pixels instead
// of the pixel centres when it enlarges, which shifts the picture by up to
// half a source pixel, and loses precision when it shrinks (white comes out
// as 253).
class BilinearFilter
{
public:
    // One target position's two source neighbours and the weight of the
    // second: columns in 1/128 (second = first + 1 always), rows in 1/256.
    struct Tap {
        int first;
        int second;
        unsigned weight;
    };

    // Target position d samples the source at (d + 0.5) · from / to − 0.5,
    // clamped to the outermost pixels.
    static void makeRowTaps(int from, int to, std::vector<Tap>& taps);
    // `weights` gets, per column, the byte pair (128 − w, w) four times.
    static void makeColumnTaps(int from, int to, std::vector<Tap>& taps, std::vector<uint64_t>& weights);

    // A job: `from` (RGB32, or RGB888, whose rows are converted as they are
    // read) filtered to a picture of `width` × `height`, whose pixel (0, 0)
    // is pixel `origin` of the 32-bit target rows at `bits`, `stride` bytes
    // apart.
    struct Plan {
        const QImage* from;
        uchar* bits;
        qsizetype stride;
        QPoint origin;
        const Tap* columns;
        const uint64_t* weights;
        const Tap* rows;
        int width;
        int height;
    };

    // Writes the picture's pixels in `part` (picture coordinates), nothing
    // else. Parts of one job may run on different threads at the same time.
    static void run(const Plan& plan, QRect part);

    // The instruction-set variants of the horizontal step, all with the
    // scalar one's results. run() takes bestKernel(); the tests and the
    // benchmarks name each one.
    enum class Kernel { Scalar, Ssse3, Neon };
    // Whether this build and this processor can run the kernel.
    static bool kernelSupported(Kernel kernel);
    static Kernel bestKernel();
    static const char* kernelName(Kernel kernel);
    // One source row (at least 2 pixels wide) to `width` target pixels, with
    // the taps and weights of makeColumnTaps. An unsupported kernel falls
    // back to Scalar.
    static void scaleRow(
        Kernel kernel, const uint32_t* src, uint32_t* dst, const Tap* taps, const uint64_t* weights, int width);
};
