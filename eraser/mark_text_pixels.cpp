// Detection: a non-black pixel whose down-right diagonal repeats it and then
// reaches black within 13 steps is text; a one-step run also marks its shadow.
//
// The rule is applied from the other end of the run, in one pass down the frame: every
// black pixel looks back up-left at the run of identical pixels that leads into it, and
// marks the pixels of that run that lie in the rectangle and within 13 steps. Each pixel
// carries, per channel, how many pixels before it on the diagonal repeat that channel;
// the smallest of the three is the length of its run. The counts are handed on in the
// mask pixel one step down-right, which is not written otherwise until it is visited.
//
// Fast paths: a row with no pixel of y = 0 (so no black pixel) within 14 rows below it
// needs no counts, as no run through it can end in black within 13 steps: its mask is
// only cleared, after one look at each row for a zero y. Elsewhere eight pixels at a time
// (sixteen with AVX2) have their counts updated with a few vector operations and their
// mask cleared, and only groups with a pixel of y = 0 go on to look for black ones. A
// group in which runs end takes each run's length from the counts once, then marks one
// row above at a time, all its runs together, up to the longest one.
#include <algorithm>
#include <bit>
#include <cstring>

#include "eraser/eraser.h"
#include "eraser/is_same_pixel.h"
#include "eraser/pixel_groups.h"

namespace pelloran {

FrameConstants ComputeFrameConstants(const FILTER_PROC_INFO &fpi) {
  FrameConstants constants{};
  constants.capacity = static_cast<int64_t>(fpi.max_w) * fpi.max_h;
  constants.diagonalStep = static_cast<int64_t>(fpi.max_w) + 1;
  for (int n = 0; n <= kMaxRunLength; ++n) {
    constants.diagonalOffset[n] = n * constants.diagonalStep;
  }
  constants.markLag = MarkLag(fpi.max_w);
  const ProcessorVectors vectors = FindProcessorVectors();
  constants.avx2 = vectors.avx2;
  constants.avx512 = vectors.avx512;
  return constants;
}

namespace {

// Below this row width a run may pass the end of a row more than once; the region is
// then simply every row from the rectangle's top down, and groups are not used.
constexpr int32_t kMinRegularWidth = 16;

}  // namespace

MarkRegion MarkRegionOf(const FILTER_PROC_INFO &fpi, const WorkRect &rect) {
  if (fpi.max_w < kMinRegularWidth) {
    return MarkRegion{RowRange{rect.y0, fpi.max_h}, ColumnRange{0, fpi.max_w}, 0};
  }
  // A run from column c of row r ends at most 13 steps on: at column c + 13 of row
  // r + 13, or past the row's end at column c + 13 - max_w of row r + 14.
  const int64_t lastColumn = static_cast<int64_t>(rect.x1) - 1 + kMaxRunLength;
  MarkRegion region;
  region.rows = RowRange{rect.y0, std::min(rect.y1 + kMaxRunLength + 1, fpi.max_h)};
  region.columns =
      ColumnRange{rect.x0, static_cast<int32_t>(std::min<int64_t>(lastColumn + 1, fpi.max_w))};
  region.wrapEnd = static_cast<int32_t>(std::max<int64_t>(lastColumn + 1 - fpi.max_w, 0));
  return region;
}

int RegionColumns(const MarkRegion &region, int32_t row, ColumnRange columns[2]) {
  if (region.wrapEnd == 0 || row < region.rows.begin + 2) {
    columns[0] = region.columns;
    return 1;
  }
  if (region.wrapEnd >= region.columns.begin) {
    columns[0] = ColumnRange{0, region.columns.end};
    return 1;
  }
  columns[0] = ColumnRange{0, region.wrapEnd};
  columns[1] = region.columns;
  return 2;
}

namespace {

struct MarkContext {
  const PIXEL_YC *edit;
  PIXEL_YC *mask;
  int32_t maxW;
  int64_t step;  // D = max_w + 1
  WorkRect rect;
  MarkRegion region;
  bool avx2;
};

bool InRegion(const MarkRegion &region, int32_t row, int32_t column) {
  if (row < region.rows.begin || row >= region.rows.end) return false;
  if (column >= region.columns.begin && column < region.columns.end) return true;
  return column < region.wrapEnd && row >= region.rows.begin + 2;
}

void AddRow(MarkedRows &marked, int32_t row) { marked.bits |= uint64_t{1} << (row - marked.first); }

bool InRectangle(const WorkRect &rect, int32_t row, int32_t column) {
  return row >= rect.y0 && row < rect.y1 && column >= rect.x0 && column < rect.x1;
}

// One step down-right, by index: past the row's end it lands at column 0 two rows down.
void StepForward(int32_t maxW, int32_t &row, int32_t &column) {
  ++row;
  if (++column == maxW) {
    column = 0;
    ++row;
  }
}

void StepBack(int32_t maxW, int32_t &row, int32_t &column) {
  --row;
  if (--column < 0) {
    column = maxW - 1;
    --row;
  }
}

short CountOn(short here, short previous, short count) {
  if (here != previous) return 0;
  const uint16_t value = static_cast<uint16_t>(count);
  return static_cast<short>(value == 0xFFFF ? value : value + 1);
}

// Per channel: how many pixels before `here` on the diagonal repeat its value.
PIXEL_YC CountsOn(const PIXEL_YC &here, const PIXEL_YC &previous, const PIXEL_YC &counts) {
  return PIXEL_YC{CountOn(here.y, previous.y, counts.y), CountOn(here.cb, previous.cb, counts.cb),
                  CountOn(here.cr, previous.cr, counts.cr)};
}

// Pixels in the run of identical pixels that ends with the pixel holding `counts`.
int RunLength(const PIXEL_YC &counts) {
  const uint16_t shortest =
      std::min({static_cast<uint16_t>(counts.y), static_cast<uint16_t>(counts.cb),
                static_cast<uint16_t>(counts.cr)});
  return std::min<int>(shortest, kMaxRunLength) + 1;
}

// The black pixel at `index` ends the run of the non-black pixel before it: each pixel of
// that run within 13 steps and in the rectangle is text, and a run of one step from the
// rectangle marks the black pixel too. Widens `marked` to the rows written.
void MarkRunInto(const MarkContext &c, int64_t index, int32_t row, int32_t column,
                 const PIXEL_YC &countsBefore, MarkedRows &marked) {
  const int steps = std::min(RunLength(countsBefore), kMaxRunLength);
  int32_t first = 1;
  int32_t last = 0;
  if (column >= steps) {
    // The run stays in the columns to the left: its pixels n steps back are (column - n,
    // row - n), and those in the rectangle are one stretch of n.
    first = std::max({1, row - c.rect.y1 + 1, column - c.rect.x1 + 1});
    last = std::min({steps, row - c.rect.y0, column - c.rect.x0});
    for (int32_t n = first; n <= last; ++n) {
      c.mask[index - n * c.step] = kMarkValue;
      AddRow(marked, row - n);
    }
  } else {
    int32_t runRow = row;
    int32_t runColumn = column;
    for (int32_t n = 1; n <= steps; ++n) {
      StepBack(c.maxW, runRow, runColumn);
      if (!InRectangle(c.rect, runRow, runColumn)) continue;
      c.mask[index - n * c.step] = kMarkValue;
      AddRow(marked, runRow);
      if (first > last) first = n;
      last = n;
    }
  }
  if (first == 1 && last >= 1) {
    c.mask[index] = kMarkValue;
    AddRow(marked, row);
  }
}

void MarkPixel(const MarkContext &c, int32_t row, int32_t column, MarkedRows &marked) {
  const int64_t index = static_cast<int64_t>(row) * c.maxW + column;
  const PIXEL_YC here = c.edit[index];
  const PIXEL_YC counts = c.mask[index];  // left here by the pixel before, if in the region
  const bool hasPrevious = index >= c.step;
  const PIXEL_YC previous = hasPrevious ? c.edit[index - c.step] : PIXEL_YC{0, 0, 0};

  int32_t nextRow = row;
  int32_t nextColumn = column;
  StepForward(c.maxW, nextRow, nextColumn);
  if (InRegion(c.region, nextRow, nextColumn)) {
    c.mask[index + c.step] = hasPrevious ? CountsOn(here, previous, counts) : PIXEL_YC{0, 0, 0};
  }
  c.mask[index] = kUnmarkedValue;
  if (hasPrevious && IsBlack(here) && !IsBlack(previous)) {
    MarkRunInto(c, index, row, column, counts, marked);
  }
}

#if !defined(PELLORAN_HAVE_SSE2)

// MarkPixel for a pixel whose down-right neighbour is in the region whenever the counts
// are handed on, in a regular region (where every such pixel has one before it).
void MarkInnerPixel(const MarkContext &c, int32_t row, int32_t column, bool handCounts,
                    MarkedRows &marked) {
  const int64_t index = static_cast<int64_t>(row) * c.maxW + column;
  const PIXEL_YC here = c.edit[index];
  const PIXEL_YC previous = c.edit[index - c.step];
  const PIXEL_YC counts = c.mask[index];
  if (handCounts) c.mask[index + c.step] = CountsOn(here, previous, counts);
  c.mask[index] = kUnmarkedValue;
  if (here.y == 0 && IsBlack(here) && !IsBlack(previous)) {
    MarkRunInto(c, index, row, column, counts, marked);
  }
}

#endif  // !PELLORAN_HAVE_SSE2

#if defined(PELLORAN_HAVE_SSE2)

// Asks early for the lines the next rows need: the frame pixels one row down, which the
// group there reads, and the mask pixels two rows down, where it hands on its counts.
// Left to the hardware, these fetches start late and the pass waits for them.
void PrefetchNextRows(const MarkContext &c, int64_t index, int lines) {
  const char *frame = reinterpret_cast<const char *>(c.edit + index + c.maxW);
  const char *mask = reinterpret_cast<const char *>(c.mask + index + 2 * c.step);
  for (int line = 0; line < lines; ++line) {
    _mm_prefetch(frame + 64 * line, _MM_HINT_T0);
    _mm_prefetch(mask + 64 * line, _MM_HINT_T0);
  }
}

// Lane k of the result holds lane k + kLanes of `group`, and 0 past the group's end.
template <int kLanes>
PixelGroup LanesAfter(const PixelGroup &group) {
  PixelGroup moved;
  for (int part = 0; part < 3; ++part) {
    moved.part[part] = _mm_srli_si128(group.part[part], 2 * kLanes);
    if (part + 1 < 3) {
      moved.part[part] =
          _mm_or_si128(moved.part[part], _mm_slli_si128(group.part[part + 1], 16 - 2 * kLanes));
    }
  }
  return moved;
}

short LargestLane(__m128i lanes) {
  lanes = _mm_max_epi16(lanes, _mm_srli_si128(lanes, 8));
  lanes = _mm_max_epi16(lanes, _mm_srli_si128(lanes, 4));
  lanes = _mm_max_epi16(lanes, _mm_srli_si128(lanes, 2));
  return static_cast<short>(_mm_cvtsi128_si32(lanes));
}

void OrInto(PIXEL_YC *mask, const PixelGroup &marks) {
  PixelGroup group = LoadGroup(mask);
  for (int part = 0; part < 3; ++part)
    group.part[part] = _mm_or_si128(group.part[part], marks.part[part]);
  StoreGroup(mask, group);
}

// The black pixels of a group within 13 columns of the row's start whose pixel before is
// not black end runs, some of which may come from the end of a row two rows up: pixel by
// pixel. `counts` are the counts of the pixels before.
void MarkRunsFromRowStart(const MarkContext &c, int32_t row, int32_t column, const PixelGroup &here,
                          const PixelGroup &previous, const PixelGroup &counts,
                          MarkedRows &marked) {
  const uint32_t runEnds = BlackPixels(here) & ~BlackPixels(previous);
  if (runEnds == 0) return;
  const int64_t index = static_cast<int64_t>(row) * c.maxW + column;
  PIXEL_YC countsBefore[kGroupPixels];
  StoreGroup(countsBefore, counts);
  for (uint32_t ends = runEnds; ends != 0; ends &= ends - 1) {
    const int pixel = std::countr_zero(ends) / 3;
    MarkRunInto(c, index + pixel, row, column + pixel, countsBefore[pixel], marked);
  }
}

// The same for a group at least 13 columns from the row's start, whose runs all stay in
// the columns to the left: one step back marks one group n rows up, for all runs at once.
// The runs' lengths are found once, so the steps go on without a test per run up to the
// longest one. Also writes the group's own mask, which holds marks only for one-step runs.
void MarkRunsInto(const MarkContext &c, int32_t row, int32_t column, const PixelGroup &here,
                  const PixelGroup &previous, const PixelGroup &counts, MarkedRows &marked) {
  const int64_t index = static_cast<int64_t>(row) * c.maxW + column;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i yLanes[3] = {_mm_setr_epi16(-1, 0, 0, -1, 0, 0, -1, 0),
                             _mm_setr_epi16(0, -1, 0, 0, -1, 0, 0, -1),
                             _mm_setr_epi16(0, 0, -1, 0, 0, -1, 0, 0)};
  // Per lane, a count capped at 12 with a flag for a zero lane here (0x80) and one for a
  // zero lane before (0x8000). The bytewise minimum over a pixel's three lanes then holds
  // both flags only if all three lanes have them, and the pixel's smallest count where
  // the pixel is black.
  const __m128i hereZeroFlag = _mm_set1_epi16(0x0080);
  const __m128i previousZeroFlag = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i longestCount = _mm_set1_epi16(kMaxRunLength - 1);
  PixelGroup keys;
  for (int part = 0; part < 3; ++part) {
    const __m128i flags =
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi16(here.part[part], zero), hereZeroFlag),
                     _mm_and_si128(_mm_cmpeq_epi16(previous.part[part], zero), previousZeroFlag));
    const __m128i capped =
        _mm_sub_epi16(counts.part[part], _mm_subs_epu16(counts.part[part], longestCount));
    keys.part[part] = _mm_or_si128(flags, capped);
  }
  const PixelGroup keysAfter1 = LanesAfter<1>(keys);
  const PixelGroup keysAfter2 = LanesAfter<2>(keys);
  // In the y lane of each pixel that ends a run: its length, 1 to 13; 0 in all other lanes.
  PixelGroup lengths;
  __m128i anyEnd = zero;
  for (int part = 0; part < 3; ++part) {
    const __m128i pixel =
        _mm_min_epu8(keys.part[part], _mm_min_epu8(keysAfter1.part[part], keysAfter2.part[part]));
    const __m128i runEnd = _mm_and_si128(
        _mm_cmpeq_epi16(_mm_and_si128(pixel, _mm_or_si128(hereZeroFlag, previousZeroFlag)),
                        hereZeroFlag),
        yLanes[part]);
    lengths.part[part] =
        _mm_and_si128(_mm_add_epi16(_mm_and_si128(pixel, _mm_set1_epi16(0x0F)), one), runEnd);
    anyEnd = _mm_or_si128(anyEnd, runEnd);
  }
  PixelGroup shadows{{zero, zero, zero}};
  if (_mm_movemask_epi8(anyEnd) != 0) {
    // Each lane's pixel within the group.
    const __m128i pixelOfLane[3] = {_mm_setr_epi16(0, 0, 0, 1, 1, 1, 2, 2),
                                    _mm_setr_epi16(2, 3, 3, 3, 4, 4, 4, 5),
                                    _mm_setr_epi16(5, 5, 6, 6, 6, 7, 7, 7)};
    // Pixel p may mark n steps back while x0 <= column + p - n < x1.
    const __m128i leftEdge = _mm_set1_epi16(
        static_cast<short>(std::clamp(column - c.rect.x0, -kGroupPixels, kMaxRunLength)));
    const int32_t firstBase = std::clamp(column - c.rect.x1 + 1, -kGroupPixels, kMaxRunLength + 1);
    const __m128i rightEdge = _mm_set1_epi16(static_cast<short>(firstBase));
    PixelGroup first;
    PixelGroup last;
    for (int part = 0; part < 3; ++part) {
      last.part[part] =
          _mm_min_epi16(lengths.part[part], _mm_add_epi16(leftEdge, pixelOfLane[part]));
      first.part[part] = _mm_add_epi16(rightEdge, pixelOfLane[part]);
    }
    const bool firstMatters = firstBase + kGroupPixels - 1 > 1;
    const int32_t longest =
        LargestLane(_mm_max_epi16(last.part[0], _mm_max_epi16(last.part[1], last.part[2])));

    const int32_t firstStep = std::max(1, row - c.rect.y1 + 1);
    const int32_t lastStep = std::min<int32_t>({kMaxRunLength, row - c.rect.y0, longest});
    const __m128i mark = _mm_set1_epi16(kMarkValue.y);
    __m128i shorter = _mm_set1_epi16(static_cast<short>(firstStep - 1));
    for (int32_t n = firstStep; n <= lastStep; ++n, shorter = _mm_add_epi16(shorter, one)) {
      PixelGroup marks;
      for (int part = 0; part < 3; ++part) {
        marks.part[part] = _mm_cmpgt_epi16(last.part[part], shorter);
        if (firstMatters) {
          marks.part[part] = _mm_andnot_si128(
              _mm_cmpgt_epi16(first.part[part], _mm_add_epi16(shorter, one)), marks.part[part]);
        }
      }
      // Near the right edge a step may mark nothing, and a later one something again.
      if (firstMatters && _mm_movemask_epi8(OrParts(marks)) == 0) continue;
      for (int part = 0; part < 3; ++part) marks.part[part] = _mm_and_si128(marks.part[part], mark);
      OrInto(c.mask + index - n * c.step, marks);
      AddRow(marked, row - n);
      if (n == 1) {
        shadows = marks;
        AddRow(marked, row);
      }
    }
  }
  StoreGroup(c.mask + index, shadows);
}

// Eight pixels of one row in the region, whose down-right neighbours are in the region too
// when `handCounts` is set.
void MarkGroup(const MarkContext &c, int32_t row, int32_t column, bool handCounts,
               MarkedRows &marked) {
  const int64_t index = static_cast<int64_t>(row) * c.maxW + column;
  PrefetchNextRows(c, index, 1);
  const PixelGroup here = LoadGroup(c.edit + index);
  const PixelGroup previous = LoadGroup(c.edit + index - c.step);
  const PixelGroup counts = LoadGroup(c.mask + index);
  if (handCounts) {
    const __m128i one = _mm_set1_epi16(1);
    PixelGroup next;
    for (int part = 0; part < 3; ++part) {
      next.part[part] = _mm_and_si128(_mm_cmpeq_epi16(here.part[part], previous.part[part]),
                                      _mm_adds_epu16(counts.part[part], one));
    }
    StoreGroup(c.mask + index + c.step, next);
  }
  if (IsZero(ZeroYLanes(here))) {
    StoreGroup(c.mask + index, MarksFor(0));
  } else if (column >= kMaxRunLength) {
    MarkRunsInto(c, row, column, here, previous, counts, marked);
  } else {
    StoreGroup(c.mask + index, MarksFor(0));
    MarkRunsFromRowStart(c, row, column, here, previous, counts, marked);
  }
}

#endif  // PELLORAN_HAVE_SSE2

#if defined(PELLORAN_HAVE_AVX2_PATH)

#define PELLORAN_AVX2 __attribute__((target("avx2")))

// Sixteen pixels as three 256-bit registers; pixels 0-7 are its first 48 bytes.
struct WideGroup {
  __m256i part[3];
};

PELLORAN_AVX2 inline WideGroup LoadWideGroup(const PIXEL_YC *pixels) {
  const __m256i *source = reinterpret_cast<const __m256i *>(pixels);
  return WideGroup{
      {_mm256_loadu_si256(source), _mm256_loadu_si256(source + 1), _mm256_loadu_si256(source + 2)}};
}

PELLORAN_AVX2 inline void StoreWideGroup(PIXEL_YC *pixels, const WideGroup &group) {
  __m256i *target = reinterpret_cast<__m256i *>(pixels);
  for (int part = 0; part < 3; ++part) _mm256_storeu_si256(target + part, group.part[part]);
}

PELLORAN_AVX2 inline PixelGroup LowHalf(const WideGroup &group) {
  return PixelGroup{{_mm256_castsi256_si128(group.part[0]),
                     _mm256_extracti128_si256(group.part[0], 1),
                     _mm256_castsi256_si128(group.part[1])}};
}

PELLORAN_AVX2 inline PixelGroup HighHalf(const WideGroup &group) {
  return PixelGroup{{_mm256_extracti128_si256(group.part[1], 1),
                     _mm256_castsi256_si128(group.part[2]),
                     _mm256_extracti128_si256(group.part[2], 1)}};
}

// Lane k of the result holds lane k + kLanes of `group`, and 0 past the group's end.
template <int kLanes>
PELLORAN_AVX2 inline WideGroup WideLanesAfter(const WideGroup &group) {
  WideGroup moved;
  for (int part = 0; part < 3; ++part) {
    // The upper half of this part and the lower half of the next one.
    const __m256i straddle =
        part + 1 < 3 ? _mm256_permute2x128_si256(group.part[part], group.part[part + 1], 0x21)
                     : _mm256_permute2x128_si256(group.part[part], group.part[part], 0x81);
    moved.part[part] = _mm256_alignr_epi8(straddle, group.part[part], 2 * kLanes);
  }
  return moved;
}

PELLORAN_AVX2 inline void OrIntoWide(PIXEL_YC *mask, const WideGroup &marks) {
  WideGroup group = LoadWideGroup(mask);
  for (int part = 0; part < 3; ++part)
    group.part[part] = _mm256_or_si256(group.part[part], marks.part[part]);
  StoreWideGroup(mask, group);
}

// MarkRunsInto for sixteen pixels at least 13 columns from the row's start, in the same
// way; also writes the group's own mask, which holds marks only for one-step runs.
PELLORAN_AVX2 void MarkRunsIntoAvx2(const MarkContext &c, int32_t row, int32_t column,
                                    const WideGroup &here, const WideGroup &previous,
                                    const WideGroup &counts, const __m256i yLanes[3],
                                    MarkedRows &marked) {
  const int64_t index = static_cast<int64_t>(row) * c.maxW + column;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  // Per lane, a count capped at 12 with a flag for a zero lane here (0x80) and one for a
  // zero lane before (0x8000). The bytewise minimum over a pixel's three lanes then holds
  // both flags only if all three lanes have them, and the pixel's smallest count where
  // the pixel is black.
  const __m256i hereZeroFlag = _mm256_set1_epi16(0x0080);
  const __m256i previousZeroFlag = _mm256_set1_epi16(static_cast<short>(0x8000));
  WideGroup keys;
  for (int part = 0; part < 3; ++part) {
    const __m256i flags = _mm256_or_si256(
        _mm256_and_si256(_mm256_cmpeq_epi16(here.part[part], zero), hereZeroFlag),
        _mm256_and_si256(_mm256_cmpeq_epi16(previous.part[part], zero), previousZeroFlag));
    keys.part[part] = _mm256_or_si256(
        flags, _mm256_min_epu16(counts.part[part], _mm256_set1_epi16(kMaxRunLength - 1)));
  }
  const WideGroup keysAfter1 = WideLanesAfter<1>(keys);
  const WideGroup keysAfter2 = WideLanesAfter<2>(keys);
  // In the y lane of each pixel that ends a run: its length, 1 to 13; 0 in all other lanes.
  WideGroup lengths;
  __m256i anyEnd = zero;
  for (int part = 0; part < 3; ++part) {
    const __m256i pixel = _mm256_min_epu8(
        keys.part[part], _mm256_min_epu8(keysAfter1.part[part], keysAfter2.part[part]));
    const __m256i runEnd = _mm256_and_si256(
        _mm256_cmpeq_epi16(_mm256_and_si256(pixel, _mm256_or_si256(hereZeroFlag, previousZeroFlag)),
                           hereZeroFlag),
        yLanes[part]);
    lengths.part[part] = _mm256_and_si256(
        _mm256_add_epi16(_mm256_and_si256(pixel, _mm256_set1_epi16(0x0F)), one), runEnd);
    anyEnd = _mm256_or_si256(anyEnd, runEnd);
  }
  WideGroup shadows{{zero, zero, zero}};
  if (!_mm256_testz_si256(anyEnd, anyEnd)) {
    // Each lane's pixel within the group.
    const __m256i pixelOfLane[3] = {
        _mm256_setr_epi16(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
        _mm256_setr_epi16(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
        _mm256_setr_epi16(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)};
    constexpr int32_t kPixels = 2 * kGroupPixels;
    // Pixel p may mark n steps back while x0 <= column + p - n < x1.
    const __m256i leftEdge = _mm256_set1_epi16(
        static_cast<short>(std::clamp(column - c.rect.x0, -kPixels, kMaxRunLength)));
    const int32_t firstBase = std::clamp(column - c.rect.x1 + 1, -kPixels, kMaxRunLength + 1);
    const __m256i rightEdge = _mm256_set1_epi16(static_cast<short>(firstBase));
    WideGroup first;
    WideGroup last;
    for (int part = 0; part < 3; ++part) {
      last.part[part] =
          _mm256_min_epi16(lengths.part[part], _mm256_add_epi16(leftEdge, pixelOfLane[part]));
      first.part[part] = _mm256_add_epi16(rightEdge, pixelOfLane[part]);
    }
    const bool firstMatters = firstBase + kPixels - 1 > 1;
    const __m256i largest =
        _mm256_max_epi16(last.part[0], _mm256_max_epi16(last.part[1], last.part[2]));
    const int32_t longest = LargestLane(
        _mm_max_epi16(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1)));

    const int32_t firstStep = std::max(1, row - c.rect.y1 + 1);
    const int32_t lastStep = std::min<int32_t>({kMaxRunLength, row - c.rect.y0, longest});
    const __m256i mark = _mm256_set1_epi16(kMarkValue.y);
    __m256i shorter = _mm256_set1_epi16(static_cast<short>(firstStep - 1));
    for (int32_t n = firstStep; n <= lastStep; ++n, shorter = _mm256_add_epi16(shorter, one)) {
      WideGroup marks;
      __m256i any = zero;
      for (int part = 0; part < 3; ++part) {
        marks.part[part] = _mm256_cmpgt_epi16(last.part[part], shorter);
        if (firstMatters) {
          marks.part[part] = _mm256_andnot_si256(
              _mm256_cmpgt_epi16(first.part[part], _mm256_add_epi16(shorter, one)),
              marks.part[part]);
          any = _mm256_or_si256(any, marks.part[part]);
        }
      }
      if (firstMatters && _mm256_testz_si256(any, any)) continue;
      for (int part = 0; part < 3; ++part) {
        marks.part[part] = _mm256_and_si256(marks.part[part], mark);
      }
      OrIntoWide(c.mask + index - n * c.step, marks);
      AddRow(marked, row - n);
      if (n == 1) {
        shadows = marks;
        AddRow(marked, row);
      }
    }
  }
  StoreWideGroup(c.mask + index, shadows);
}

// MarkGroup for sixteen pixels at a time, while column + 16 < end; returns the column
// reached. Groups with a pixel of y = 0 within 13 columns of the row's start are handed on
// to the eight-pixel code, which follows runs from the row's end two rows up.
PELLORAN_AVX2 int32_t MarkGroupsAvx2(const MarkContext &c, int32_t row, int32_t column, int32_t end,
                                     bool handCounts, MarkedRows &marked) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i yLanes[3] = {
      _mm256_setr_epi16(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1),
      _mm256_setr_epi16(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0),
      _mm256_setr_epi16(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0)};
  const WideGroup unmarked{{zero, zero, zero}};
  for (; column + 2 * kGroupPixels < end; column += 2 * kGroupPixels) {
    const int64_t index = static_cast<int64_t>(row) * c.maxW + column;
    PrefetchNextRows(c, index, 2);
    const WideGroup here = LoadWideGroup(c.edit + index);
    const WideGroup previous = LoadWideGroup(c.edit + index - c.step);
    const WideGroup counts = LoadWideGroup(c.mask + index);
    if (handCounts) {
      WideGroup next;
      for (int part = 0; part < 3; ++part) {
        next.part[part] = _mm256_and_si256(_mm256_cmpeq_epi16(here.part[part], previous.part[part]),
                                           _mm256_adds_epu16(counts.part[part], one));
      }
      StoreWideGroup(c.mask + index + c.step, next);
    }
    __m256i zeroY = zero;
    for (int part = 0; part < 3; ++part) {
      zeroY = _mm256_or_si256(
          zeroY, _mm256_and_si256(_mm256_cmpeq_epi16(here.part[part], zero), yLanes[part]));
    }
    if (_mm256_testz_si256(zeroY, zeroY)) {
      StoreWideGroup(c.mask + index, unmarked);
      continue;
    }
    if (column >= kMaxRunLength) {
      MarkRunsIntoAvx2(c, row, column, here, previous, counts, yLanes, marked);
      continue;
    }
    // Stored in halves, as the eight-pixel code reads them back to add shadow marks.
    StoreGroup(c.mask + index, MarksFor(0));
    StoreGroup(c.mask + index + kGroupPixels, MarksFor(0));
    const PixelGroup groups[2][3] = {{LowHalf(here), LowHalf(previous), LowHalf(counts)},
                                     {HighHalf(here), HighHalf(previous), HighHalf(counts)}};
    // The eight-pixel code is not compiled for AVX: leave no upper halves in use.
    _mm256_zeroupper();
    for (int half = 0; half < 2; ++half) {
      MarkRunsFromRowStart(c, row, column + half * kGroupPixels, groups[half][0], groups[half][1],
                           groups[half][2], marked);
    }
  }
  return column;
}

#endif  // PELLORAN_HAVE_AVX2_PATH

#if defined(PELLORAN_HAVE_AVX2_PATH)

// FindZeroLuma sixteen pixels at a time, from `column` while column + 16 <= end; returns
// the column reached. With `clear` set it also clears those columns of that mask row.
PELLORAN_AVX2 int32_t FindZeroLumaAvx2(const MarkContext &c, int64_t rowBase, int32_t column,
                                       int32_t end, PIXEL_YC *clear, bool &found) {
  // cb and cr lanes set to 1, so that only a zero y leaves a lane at zero.
  const __m256i notY[3] = {_mm256_setr_epi16(0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0),
                           _mm256_setr_epi16(1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1),
                           _mm256_setr_epi16(1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1)};
  const __m256i zero = _mm256_setzero_si256();
  const WideGroup unmarked{{zero, zero, zero}};
  __m256i smallest = _mm256_set1_epi16(-1);
  for (; column + 2 * kGroupPixels <= end; column += 2 * kGroupPixels) {
    const WideGroup pixels = LoadWideGroup(c.edit + rowBase + column);
    for (int part = 0; part < 3; ++part) {
      smallest = _mm256_min_epu16(smallest, _mm256_or_si256(pixels.part[part], notY[part]));
    }
    if (clear != nullptr) StoreWideGroup(clear + column, unmarked);
  }
  const __m256i zeroLanes = _mm256_cmpeq_epi16(smallest, zero);
  found |= !_mm256_testz_si256(zeroLanes, zeroLanes);
  return column;
}

#endif  // PELLORAN_HAVE_AVX2_PATH

// Whether a pixel of the row's region columns has y = 0. With `clearRow` set (a row with the
// same region columns), also clears its mask in the same pass, so that the writes overlap
// the reads.
bool FindZeroLuma(const MarkContext &c, int32_t row, const int32_t *clearRow = nullptr) {
  const int64_t rowBase = static_cast<int64_t>(row) * c.maxW;
  PIXEL_YC *clear =
      clearRow == nullptr ? nullptr : c.mask + static_cast<int64_t>(*clearRow) * c.maxW;
  ColumnRange ranges[2];
  const int count = RegionColumns(c.region, row, ranges);
  bool found = false;
  for (int r = 0; r < count; ++r) {
    int32_t column = ranges[r].begin;
#if defined(PELLORAN_HAVE_AVX2_PATH)
    if (c.avx2) column = FindZeroLumaAvx2(c, rowBase, column, ranges[r].end, clear, found);
#endif
#if defined(PELLORAN_HAVE_SSE2)
    __m128i zeroY = _mm_setzero_si128();
    for (; column + kGroupPixels <= ranges[r].end; column += kGroupPixels) {
      zeroY = _mm_or_si128(zeroY, ZeroYLanes(LoadGroup(c.edit + rowBase + column)));
      if (clear != nullptr) StoreGroup(clear + column, MarksFor(0));
    }
    found |= !IsZero(zeroY);
#endif
    for (; column < ranges[r].end; ++column) {
      found |= c.edit[rowBase + column].y == 0;
      if (clear != nullptr) clear[column] = kUnmarkedValue;
    }
  }
  return found;
}

bool SameRegionColumns(const MarkRegion &region, int32_t row, int32_t otherRow) {
  ColumnRange columns[2];
  ColumnRange otherColumns[2];
  const int count = RegionColumns(region, row, columns);
  if (RegionColumns(region, otherRow, otherColumns) != count) return false;
  for (int r = 0; r < count; ++r) {
    if (columns[r].begin != otherColumns[r].begin || columns[r].end != otherColumns[r].end) {
      return false;
    }
  }
  return true;
}

void MarkRow(const MarkContext &c, int32_t row, [[maybe_unused]] bool handCounts,
             MarkedRows &marked) {
  ColumnRange ranges[2];
  const int count = RegionColumns(c.region, row, ranges);
  for (int r = 0; r < count; ++r) {
    int32_t column = ranges[r].begin;
#if defined(PELLORAN_HAVE_SSE2)
    if (c.maxW >= kMinRegularWidth) {
      // The counts go to the next row at columns + 1, inside the same range.
#if defined(PELLORAN_HAVE_AVX2_PATH)
      if (c.avx2) column = MarkGroupsAvx2(c, row, column, ranges[r].end, handCounts, marked);
#endif
      for (; column + kGroupPixels < ranges[r].end; column += kGroupPixels) {
        MarkGroup(c, row, column, handCounts, marked);
      }
    }
#else
    if (c.maxW >= kMinRegularWidth) {
      for (; column + 1 < ranges[r].end; ++column) {
        MarkInnerPixel(c, row, column, handCounts, marked);
      }
    }
#endif
    for (; column < ranges[r].end; ++column) MarkPixel(c, row, column, marked);
  }
}

// A row without a pixel of y = 0 has no black pixel, so no mark of its own.
void ClearRow(const MarkContext &c, int32_t row) {
  const int64_t rowBase = static_cast<int64_t>(row) * c.maxW;
  ColumnRange ranges[2];
  const int count = RegionColumns(c.region, row, ranges);
  for (int r = 0; r < count; ++r) {
    std::memset(c.mask + rowBase + ranges[r].begin, 0,
                static_cast<size_t>(ranges[r].end - ranges[r].begin) * sizeof(PIXEL_YC));
  }
}

// Whether a row in [begin, end) has a pixel of y = 0; all of them scanned already.
bool AnyRowIn(const ZeroLumaRows &rows, int32_t begin, int32_t end) {
  if (begin >= end) return false;
  const int32_t span = end - rows.first;
  const uint64_t below = span >= 64 ? ~uint64_t{0} : (uint64_t{1} << span) - 1;
  return ((rows.bits & below) >> (begin - rows.first)) != 0;
}

}  // namespace

MarkedRows MarkTextPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect,
                          const FrameConstants &constants, const MarkRegion &region, RowRange rows,
                          ZeroLumaRows &ahead) {
  MarkedRows marked{rows.begin - constants.markLag - 1, 0};
  if (IsEmpty(rect)) return marked;
  const MarkContext c{fpi.ycp_edit, fpi.ycp_temp, fpi.max_w,     constants.diagonalStep,
                      rect,         region,       constants.avx2};
  if (ahead.scannedEnd == 0) ahead = ZeroLumaRows{rows.begin, rows.begin, 0};
  auto note = [&ahead](int32_t row, bool zeroLuma) {
    if (zeroLuma) ahead.bits |= uint64_t{1} << (row - ahead.first);
  };
  for (int32_t row = rows.begin; row < rows.end; ++row) {
    // A black pixel reads the counts of the 13 pixels before it on its run, handed on by
    // the 14 rows above it: a row hands on counts only when a pixel of y = 0 lies within
    // 14 rows below it. Counts that start from a row that handed on none lie more than 13
    // steps back from any black pixel and change no mark.
    const int32_t lookEnd = std::min(row + constants.markLag + 1, region.rows.end);
    ahead.bits >>= row - ahead.first;
    ahead.first = row;
    for (; ahead.scannedEnd < lookEnd; ++ahead.scannedEnd) {
      note(ahead.scannedEnd, FindZeroLuma(c, ahead.scannedEnd));
    }
    const bool handCounts = AnyRowIn(ahead, row + 1, lookEnd);
    if (handCounts || AnyRowIn(ahead, row, row + 1)) {
      MarkRow(c, row, handCounts, marked);
      continue;
    }
    // The row is only cleared: in the same pass, look at the row the next row needs.
    if (ahead.scannedEnd < region.rows.end && SameRegionColumns(region, row, ahead.scannedEnd)) {
      note(ahead.scannedEnd, FindZeroLuma(c, ahead.scannedEnd, &row));
      ++ahead.scannedEnd;
    } else {
      ClearRow(c, row);
    }
  }
  return marked;
}

}  // namespace pelloran
