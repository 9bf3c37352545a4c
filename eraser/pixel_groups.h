// Eight pixels at a time with SSE2: the comparisons the detection and the fill repeat
// for every pixel, done for a group of eight consecutive pixels in three registers.
//
// A group's 24 channel lanes keep the buffer's layout: pixel i occupies lanes 3i, 3i + 1
// and 3i + 2 (y, cb, cr). Per-pixel results are "lane bits": bit 3i stands for pixel i,
// which is also the bit of its y lane, so a set of pixels can be written back as marks
// without reordering.
#ifndef PELLORAN_ERASER_PIXEL_GROUPS_H
#define PELLORAN_ERASER_PIXEL_GROUPS_H

#include <array>
#include <cstdint>

#include "host/filter.h"

// PELLORAN_PLAIN_CODE builds the plain code that targets without SSE2 get.
#if !defined(PELLORAN_PLAIN_CODE) && \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define PELLORAN_HAVE_SSE2 1
#include <emmintrin.h>
#endif

// Sixteen pixels at a time where the processor has AVX2, chosen when the frame starts.
#if defined(PELLORAN_HAVE_SSE2) && !defined(PELLORAN_NO_AVX2) && \
    (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define PELLORAN_HAVE_AVX2_PATH 1
#include <immintrin.h>
#endif

// The fill's dense bands also come built for AVX-512, where the processor has it.
#if defined(PELLORAN_HAVE_AVX2_PATH) && !defined(PELLORAN_NO_AVX512)
#define PELLORAN_HAVE_AVX512_PATH 1
#endif

namespace pelloran {

inline constexpr int kGroupPixels = 8;
// Bit 3i for each pixel i of a group.
inline constexpr uint32_t kAllPixels = 0x249249;

#if defined(PELLORAN_HAVE_SSE2)

struct PixelGroup {
  __m128i part[3];
};

inline PixelGroup LoadGroup(const PIXEL_YC *pixels) {
  const __m128i *source = reinterpret_cast<const __m128i *>(pixels);
  return PixelGroup{
      {_mm_loadu_si128(source), _mm_loadu_si128(source + 1), _mm_loadu_si128(source + 2)}};
}

inline void StoreGroup(PIXEL_YC *pixels, const PixelGroup &group) {
  __m128i *target = reinterpret_cast<__m128i *>(pixels);
  _mm_storeu_si128(target, group.part[0]);
  _mm_storeu_si128(target + 1, group.part[1]);
  _mm_storeu_si128(target + 2, group.part[2]);
}

// One bit per lane (24 bits) from three registers of all-ones / all-zero lanes.
inline uint32_t LaneMask(__m128i lanes0, __m128i lanes1, __m128i lanes2) {
  const uint32_t low = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lanes0, lanes1)));
  const uint32_t high =
      static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lanes2, lanes2))) & 0xFF;
  return low | high << 16;
}

// Pixels whose three lanes are all set.
inline uint32_t WholePixels(uint32_t laneMask) {
  return laneMask & (laneMask >> 1) & (laneMask >> 2) & kAllPixels;
}

// Pixels identical to the pixel at the same position of `other`.
inline uint32_t SamePixels(const PixelGroup &group, const PixelGroup &other) {
  return WholePixels(LaneMask(_mm_cmpeq_epi16(group.part[0], other.part[0]),
                              _mm_cmpeq_epi16(group.part[1], other.part[1]),
                              _mm_cmpeq_epi16(group.part[2], other.part[2])));
}

inline uint32_t BlackPixels(const PixelGroup &group) {
  const __m128i zero = _mm_setzero_si128();
  return WholePixels(LaneMask(_mm_cmpeq_epi16(group.part[0], zero),
                              _mm_cmpeq_epi16(group.part[1], zero),
                              _mm_cmpeq_epi16(group.part[2], zero)));
}

// Pixels with a nonzero y: in a mask holding only (0, 0, 0) and marks, the marked ones.
inline uint32_t NonzeroYPixels(const PixelGroup &group) {
  const __m128i zero = _mm_setzero_si128();
  return ~LaneMask(_mm_cmpeq_epi16(group.part[0], zero), _mm_cmpeq_epi16(group.part[1], zero),
                   _mm_cmpeq_epi16(group.part[2], zero)) &
         kAllPixels;
}

inline __m128i OrParts(const PixelGroup &group) {
  return _mm_or_si128(_mm_or_si128(group.part[0], group.part[1]), group.part[2]);
}

inline bool IsZero(__m128i lanes) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(lanes, _mm_setzero_si128())) == 0xFFFF;
}

inline bool IsAllZero(const PixelGroup &group) { return IsZero(OrParts(group)); }

// All-ones in the y lanes of the pixels whose y is 0, zero elsewhere: a quick test that
// rules black out for most pixels without looking at cb and cr.
inline __m128i ZeroYLanes(const PixelGroup &group) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i yLanes0 = _mm_setr_epi16(-1, 0, 0, -1, 0, 0, -1, 0);
  const __m128i yLanes1 = _mm_setr_epi16(0, -1, 0, 0, -1, 0, 0, -1);
  const __m128i yLanes2 = _mm_setr_epi16(0, 0, -1, 0, 0, -1, 0, 0);
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_cmpeq_epi16(group.part[0], zero), yLanes0),
                                   _mm_and_si128(_mm_cmpeq_epi16(group.part[1], zero), yLanes1)),
                      _mm_and_si128(_mm_cmpeq_epi16(group.part[2], zero), yLanes2));
}

// y lanes of 4096 where a lane bit is set: the mark value for each pixel of `pixels`.
struct MarkLaneTable {
  alignas(16) int16_t lanes[256][8];
};

inline constexpr MarkLaneTable MakeMarkLaneTable() {
  MarkLaneTable table{};
  for (int bits = 0; bits < 256; ++bits) {
    for (int lane = 0; lane < 8; ++lane) table.lanes[bits][lane] = (bits >> lane & 1) ? 4096 : 0;
  }
  return table;
}

inline constexpr MarkLaneTable kMarkLanes = MakeMarkLaneTable();

inline __m128i MarkLanes(uint32_t laneByte) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(kMarkLanes.lanes[laneByte]));
}

// Marks for the pixels in `pixels`, (0, 0, 0) for the others.
inline PixelGroup MarksFor(uint32_t pixels) {
  return PixelGroup{
      {MarkLanes(pixels & 0xFF), MarkLanes(pixels >> 8 & 0xFF), MarkLanes(pixels >> 16)}};
}

#endif  // PELLORAN_HAVE_SSE2

// Which wider vector code may run here: the processor has it and the system saves its
// registers. AVX-512 means F and VL.
struct ProcessorVectors {
  bool avx2;
  bool avx512;
};
ProcessorVectors FindProcessorVectors();

}  // namespace pelloran

#endif  // PELLORAN_ERASER_PIXEL_GROUPS_H
