#pragma once

#include "display/BilinearFilter.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define KORVANE_FILTER_X86 1
#endif
#if defined(__aarch64__)
#define KORVANE_FILTER_NEON 1
#endif

// The horizontal step of BilinearFilter, one function per instruction set:
// the vector ones filter a prefix of the row in whole steps and return
// where they stopped; the scalar one finishes it.
namespace korvane::bilinear::rows {

void horizontalScalar(const uint32_t* src, uint32_t* dst, const BilinearFilter::Tap* taps, int begin, int width);

#ifdef KORVANE_FILTER_X86
// Compiled for SSSE3 by a target attribute; runs only where
// BilinearFilter::kernelSupported says so.
int horizontalSsse3(
    const uint32_t* src, uint32_t* dst, const BilinearFilter::Tap* taps, const uint64_t* weights, int width);
#endif
#ifdef KORVANE_FILTER_NEON
int horizontalNeon(
    const uint32_t* src, uint32_t* dst, const BilinearFilter::Tap* taps, const uint64_t* weights, int width);
#endif

} // namespace korvane::bilinear::rows
