#pragma once

#include <cstddef>
#include <cstdint>

// The instruction-set variants behind PixelConversion. PixelConversion runs
// bestKernel(); the tests and benchmarks name a kernel explicitly so that
// every variant the processor can run is checked, not only the one picked.
namespace korvane::conversion {

// Avx512 needs AVX-512 BW and VBMI; Neon is the arm64 build's, which every
// arm64 processor runs.
enum class Kernel { Scalar, Ssse3, Avx2, Avx512, Neon };

// Whether this build and this processor can run the kernel. Scalar always can.
bool kernelSupported(Kernel kernel);

// The fastest supported kernel, chosen once per process.
Kernel bestKernel();

const char* kernelName(Kernel kernel);

// Same contracts as the PixelConversion functions of the same names. An
// unsupported kernel falls back to Scalar rather than faulting.
void yuyvToRgb888(
    Kernel kernel, const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride);
void nv12ToRgb888(
    Kernel kernel, const uint8_t* src, size_t srcStride, int width, int height, uint8_t* dst, size_t dstStride);

} // namespace korvane::conversion
