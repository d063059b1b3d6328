// The samplers of the lens correction. Internal to the distortion module.
//
// Every destination pixel is a bilinear sample of the layer at its source position (getAAPix). The
// scalar sampler (sample.cpp) is the reference; the samplers of several pixels at once (SSE2 pairs in
// sample_sse2.cpp, AVX2 quads in sample_avx2.cpp) carry out the same floating-point operations in the
// same order on wider registers, so they give the same bytes. chooseSamplers picks the ones this CPU
// can run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace qv::renderer::distortion {

#if defined(__SSE2__)
#define QV_DISTORTION_PAIRS 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define QV_DISTORTION_QUADS 1
#endif

// One destination row of a correction: where its samples come from and where they go (indices
// count pixels).
struct SampleRow {
  const uint8_t* src;   // the layer
  int64_t bytes;        // the bytes of the layer's whole pixels; the copy has as many
  int64_t last;         // the largest index of a tap (x0, y0) whose 2 × 2 taps lie inside the table
  uint8_t* dst;         // the corrected copy
  uint8_t* out;         // row y of the copy
  const double* theta;  // the row's factors: theta[|dx| − ax0]
  int64_t ax0, width, height, xOff, y;
  double xo, yo, dy, w, h;
};

// The bytes of the whole pixels of a buffer of 4 bytes per pixel: clamped indices point at the last
// whole pixel, so a buffer whose length is not a multiple of 4 is never read or written past its end.
inline int64_t wholePixelBytes(size_t size) {
  return static_cast<int64_t>(size / 4 * 4);
}

// The weight of tap column (or row) t of a sample at s: 1 − |s − t|, or all of it when the sample
// takes only that column (the fraction is below 0.01), so that equal taps give back their value.
inline double tapWeight(double s, double t, bool single) {
  return single ? 1.0 : 1 - std::fabs(s - t);
}

// A sample's weighted sum (never negative) as a byte: rounded once to the nearest whole number, halves
// up, and at most 255.
inline uint8_t toByte(double sum) {
  return static_cast<uint8_t>(std::min<int64_t>(static_cast<int64_t>(sum + 0.5), 255));
}

// getAAPix of a buffer of one byte per pixel: the same taps, clamping and arithmetic for its one
// channel.
uint8_t getAAByte(std::span<const uint8_t> pix, int64_t width, double x, double y);

// Samples destination pixel x of row r (P bytes per pixel: 4 RGBA, 1 one channel) as getAAPix does:
// (0, 0, 0, 0) when the source lies outside the image, taps clamped to the layer near its end.
template <int P>
void samplePixel(const SampleRow& r, int64_t x);

// A sampler of several pixels of a row at once: samples columns x, x + 1, … below `to` and returns
// the first column it did not sample (the caller samples the rest). It needs the row inside the
// copy and every index below 2^31.
using RowSampler = int64_t (*)(const SampleRow& r, int64_t x, int64_t to);

#if QV_DISTORTION_PAIRS
// Two one-byte pixels at a time (SSE2); stops at most one column before `to`.
int64_t samplePairs(const SampleRow& r, int64_t x, int64_t to);
#endif

#if QV_DISTORTION_QUADS
// Four pixels at a time (AVX2, where the CPU has it); stops at most three columns before `to`.
template <int P>
int64_t sampleQuads(const SampleRow& r, int64_t x, int64_t to);
#endif

// The samplers a correction of P bytes per pixel runs on each run of columns, widest first; null
// where none applies.
struct Samplers {
  RowSampler wide = nullptr, narrow = nullptr;
};
template <int P>
Samplers chooseSamplers();

}  // namespace qv::renderer::distortion
