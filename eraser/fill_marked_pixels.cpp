// Fill: every marked pixel of the rectangle takes the mean of its neighbours,
// in place and in raster order, so earlier fills feed later means.
//
// Fast path: unmarked stretches of a row are skipped many pixels at a time. Along a run
// of marked pixels the neighbours are kept in registers as the run moves right, one
// pixel's three channels in one register, so each pixel loads only its three new
// neighbours; the one on its left is the value just computed. The mean is the sum times
// the reciprocal of the count in single precision, rounded up, which truncates to the
// same integer as the exact quotient for every sum that can occur (see TruncatedMean).
//
// Each mean waits for the one on its left, so a long run is as slow as that chain. Where
// marks are dense (text), AVX2 code fills eight rows at once instead, each row two pixels
// behind the one above it (FillBand): the order of every pixel's inputs is the same as
// in raster order, so the picture is too.
#include <algorithm>
#include <bit>
#include <cstring>

#include "eraser/eraser.h"
#include "eraser/pixel_groups.h"
#include "eraser/truncated_mean.h"

namespace pelloran {

namespace {

bool IsMarked(const PIXEL_YC &maskPixel) {
  return ((maskPixel.y ^ kMarkValue.y) | (maskPixel.cb ^ kMarkValue.cb) |
          (maskPixel.cr ^ kMarkValue.cr)) == 0;
}

struct FillContext {
  PIXEL_YC *edit;
  const PIXEL_YC *mask;
  int64_t stride;
  int64_t capacity;
};

#if !defined(PELLORAN_HAVE_SSE2)

// The double product of sum and 1/count, truncated, equals the integer quotient for every
// reachable sum (exact at multiples, far from integers elsewhere). Integer division gives
// that result without floating point, whose precision on a 32-bit x87 host is the host's.
short MeanOf(int32_t sum, int32_t count) { return static_cast<short>(sum / count); }

// Earlier neighbours always count; later ones only while unmarked.
void FillPixel(const FillContext &c, int64_t index) {
  const int64_t earlierOffsets[4] = {-c.stride - 1, -c.stride, -c.stride + 1, -1};
  const int64_t laterOffsets[4] = {1, c.stride - 1, c.stride, c.stride + 1};
  int32_t sumY = 0;
  int32_t sumCb = 0;
  int32_t sumCr = 0;
  int32_t count = 0;
  for (const int64_t offset : earlierOffsets) {
    const PIXEL_YC &neighbour = c.edit[index + offset];
    sumY += neighbour.y;
    sumCb += neighbour.cb;
    sumCr += neighbour.cr;
    ++count;
  }
  for (const int64_t offset : laterOffsets) {
    if (IsMarked(c.mask[index + offset])) continue;
    const PIXEL_YC &neighbour = c.edit[index + offset];
    sumY += neighbour.y;
    sumCb += neighbour.cb;
    sumCr += neighbour.cr;
    ++count;
  }

  PIXEL_YC &target = c.edit[index];
  target.y = MeanOf(sumY, count);
  target.cb = MeanOf(sumCb, count);
  target.cr = MeanOf(sumCr, count);
}

#else  // PELLORAN_HAVE_SSE2

// One pixel's channels as 32-bit lanes y, cb, cr, 0. Reads exactly the pixel's 6 bytes.
__m128i LoadChannels(const PIXEL_YC &pixel) {
  int32_t yCb;
  std::memcpy(&yCb, &pixel, sizeof(yCb));
  const __m128i lanes =
      _mm_insert_epi16(_mm_cvtsi32_si128(yCb), static_cast<uint16_t>(pixel.cr), 2);
  return _mm_srai_epi32(_mm_unpacklo_epi16(lanes, lanes), 16);
}

// The same for a pixel that is not the buffer's last: reads 2 bytes of the next one too.
__m128i LoadChannelsNotLast(const PIXEL_YC &pixel) {
  const __m128i lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&pixel));
  const __m128i channels = _mm_srai_epi32(_mm_unpacklo_epi16(lanes, lanes), 16);
  return _mm_and_si128(channels, _mm_setr_epi32(-1, -1, -1, 0));
}

void StoreChannels(PIXEL_YC &pixel, __m128i channels) {
  const __m128i packed = _mm_packs_epi32(channels, channels);
  const int32_t yCb = _mm_cvtsi128_si32(packed);
  std::memcpy(&pixel, &yCb, sizeof(yCb));
  pixel.cr = static_cast<short>(_mm_extract_epi16(packed, 2));
}

// A later neighbour: its channels when unmarked (and 1 added to the count), else zeros.
struct Later {
  __m128i channels;
  int32_t counted;
};

Later LoadLater(const FillContext &c, int64_t index) {
  const int32_t counted = IsMarked(c.mask[index]) ? 0 : 1;
  return Later{_mm_and_si128(LoadChannels(c.edit[index]), _mm_set1_epi32(-counted)), counted};
}

// Fills the marked pixels from `index` on, as long as they follow one another, and
// returns the index after the run. `end` is the index of the rectangle's right edge.
// The pixels above, to the left and to the right lie in rows before y1, so they are never
// the buffer's last pixel.
int64_t FillRun(const FillContext &c, int64_t index, int64_t end) {
  const int64_t stride = c.stride;
  __m128i upLeft = LoadChannelsNotLast(c.edit[index - stride - 1]);
  __m128i up = LoadChannelsNotLast(c.edit[index - stride]);
  __m128i left = LoadChannelsNotLast(c.edit[index - 1]);
  Later downLeft = LoadLater(c, index + stride - 1);
  Later down = LoadLater(c, index + stride);
  for (;;) {
    const __m128i upRight = LoadChannelsNotLast(c.edit[index - stride + 1]);
    const Later downRight = LoadLater(c, index + stride + 1);
    const bool rightMarked = IsMarked(c.mask[index + 1]);
    const int32_t rightCounted = rightMarked ? 0 : 1;
    const __m128i right =
        _mm_and_si128(LoadChannelsNotLast(c.edit[index + 1]), _mm_set1_epi32(-rightCounted));
    // Everything but the left neighbour first: it is the one the pixel waits for.
    const __m128i others = _mm_add_epi32(
        _mm_add_epi32(_mm_add_epi32(upLeft, up), _mm_add_epi32(upRight, right)),
        _mm_add_epi32(_mm_add_epi32(downLeft.channels, down.channels), downRight.channels));
    const int32_t count = 4 + rightCounted + downLeft.counted + down.counted + downRight.counted;
    left = TruncatedMean(_mm_add_epi32(others, left), count);
    StoreChannels(c.edit[index], left);
    ++index;
    if (!rightMarked || index == end) return index;
    upLeft = up;
    up = upRight;
    downLeft = down;
    down = downRight;
  }
}

#endif  // PELLORAN_HAVE_SSE2

#if defined(PELLORAN_HAVE_AVX2_PATH)

#define PELLORAN_AVX2 __attribute__((target("avx2")))

// Dense rows are filled eight at a time, one row per 32-bit lane. The lane of row
// firstRow + j stands at column t - 2j at step t: two columns behind the row above, whose
// new values up to one column ahead it needs. So the eight means of a step depend on
// nothing else of that step, and each row's wait for its left neighbour overlaps the
// others'. Left and upper neighbours come from registers; the pixels to the right and
// below are still the originals and are read three steps ahead.
constexpr int kBandRows = 8;

// Channels as 32-bit lanes.
struct BandLanes {
  __m256i y;
  __m256i cb;
  __m256i cr;
};

// One pixel per lane as read: (y, cb) and (cb, cr) as 32-bit words, and all-ones where
// its mask pixel is marked.
struct LanePixels {
  __m256i yCb;
  __m256i cbCr;
  __m256i marked;
};

// Mask pixels the fill reads are (0, 0, 0) or marks by now: y and cb tell them apart.
constexpr int32_t kMarkWord = kMarkValue.y | kMarkValue.cb << 16;

PELLORAN_AVX2 inline BandLanes Unpack(const LanePixels &pixels) {
  return BandLanes{_mm256_srai_epi32(_mm256_slli_epi32(pixels.yCb, 16), 16),
                   _mm256_srai_epi32(pixels.yCb, 16), _mm256_srai_epi32(pixels.cbCr, 16)};
}

// A later neighbour counts only while unmarked: its channels, or zeros.
PELLORAN_AVX2 inline BandLanes Unmarked(const BandLanes &lanes, __m256i marked) {
  return BandLanes{_mm256_andnot_si256(marked, lanes.y), _mm256_andnot_si256(marked, lanes.cb),
                   _mm256_andnot_si256(marked, lanes.cr)};
}

PELLORAN_AVX2 inline BandLanes Add(const BandLanes &a, const BandLanes &b) {
  return BandLanes{_mm256_add_epi32(a.y, b.y), _mm256_add_epi32(a.cb, b.cb),
                   _mm256_add_epi32(a.cr, b.cr)};
}

// Eight bytes from two before a pixel: (cr before, y, cb, cr). A band's own rows start
// below the buffer's first row, so this stays inside it.
inline int64_t LoadAround(const PIXEL_YC *pixel) {
  int64_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char *>(pixel) - 2, sizeof(bytes));
  return bytes;
}

// Lanes first to first + 3, whose rows lie laneStride pixels apart.
PELLORAN_AVX2 inline __m256i LoadAroundFour(const PIXEL_YC *lane0, int64_t laneStride, int first) {
  return _mm256_setr_epi64x(
      LoadAround(lane0 + first * laneStride), LoadAround(lane0 + (first + 1) * laneStride),
      LoadAround(lane0 + (first + 2) * laneStride), LoadAround(lane0 + (first + 3) * laneStride));
}

// The 32-bit words `shift` bits into each quad of lanes 0-3 and of lanes 4-7, in lane order.
PELLORAN_AVX2 inline __m256i WordsAt(__m256i lanes0To3, __m256i lanes4To7, int shift) {
  const __m256 even =
      _mm256_shuffle_ps(_mm256_castsi256_ps(_mm256_srli_epi64(lanes0To3, shift)),
                        _mm256_castsi256_ps(_mm256_srli_epi64(lanes4To7, shift)), 0x88);
  return _mm256_permute4x64_epi64(_mm256_castps_si256(even), 0xD8);
}

// A single pixel, in every lane.
PELLORAN_AVX2 inline LanePixels LoadBroadcast(const PIXEL_YC *frame, const PIXEL_YC *mask) {
  int32_t yCb;
  int32_t cbCr;
  int32_t maskYCb;
  std::memcpy(&yCb, &frame->y, sizeof(yCb));
  std::memcpy(&cbCr, &frame->cb, sizeof(cbCr));
  std::memcpy(&maskYCb, &mask->y, sizeof(maskYCb));
  return LanePixels{_mm256_set1_epi32(yCb), _mm256_set1_epi32(cbCr),
                    _mm256_set1_epi32(maskYCb == kMarkWord ? -1 : 0)};
}

// Lane j takes lane j + 1, and the last lane `last`.
PELLORAN_AVX2 inline __m256i FromLaneBelow(__m256i lanes, __m256i last) {
  const __m256i shifted =
      _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
  return _mm256_blend_epi32(shifted, last, 0x80);
}

// Lane j takes lane j - 1, and the first lane `first`.
PELLORAN_AVX2 inline __m256i FromLaneAbove(__m256i lanes, __m256i first) {
  const __m256i shifted =
      _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  return _mm256_blend_epi32(shifted, first, 0x01);
}

PELLORAN_AVX2 inline __m256i TruncatedMeans(__m256i sums, __m256 reciprocal) {
  return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), reciprocal));
}

// Where a band reads and writes. Lane j's pixel at step t is frame[j * laneStride + t]:
// its row, two pixels further left for each row down.
struct Band {
  PIXEL_YC *frame;
  const PIXEL_YC *mask;
  int64_t laneStride;
  const PIXEL_YC *aboveFirst;  // the row above lane 0, at lane 0's columns
  const PIXEL_YC *belowLast;   // the row below lane 7, at lane 7's columns
  const PIXEL_YC *belowLastMask;

  PIXEL_YC *Pixel(int lane, int64_t step) const { return frame + lane * laneStride + step; }

  // Each lane's own pixel three steps ahead.
  PELLORAN_AVX2 LanePixels Ahead(int64_t step) const {
    const __m256i frame0 = LoadAroundFour(frame + step + 3, laneStride, 0);
    const __m256i frame1 = LoadAroundFour(frame + step + 3, laneStride, 4);
    const __m256i maskWords = WordsAt(LoadAroundFour(mask + step + 3, laneStride, 0),
                                      LoadAroundFour(mask + step + 3, laneStride, 4), 16);
    return LanePixels{WordsAt(frame0, frame1, 16), WordsAt(frame0, frame1, 32),
                      _mm256_cmpeq_epi32(maskWords, _mm256_set1_epi32(kMarkWord))};
  }

  // Lane j + 1's pixel ahead is lane j's pixel below-right.
  PELLORAN_AVX2 LanePixels BelowRight(const LanePixels &ahead, int64_t step) const {
    const LanePixels last = LoadBroadcast(belowLast + step + 1, belowLastMask + step + 1);
    return LanePixels{FromLaneBelow(ahead.yCb, last.yCb), FromLaneBelow(ahead.cbCr, last.cbCr),
                      FromLaneBelow(ahead.marked, last.marked)};
  }

  // New values one step on as the next row sees them above it: lane 0's come from the
  // row above the band, filled already.
  PELLORAN_AVX2 BandLanes Above(const BandLanes &fresh, int64_t step) const {
    const PIXEL_YC &above = aboveFirst[step + 2];
    const BandLanes first{_mm256_set1_epi32(above.y), _mm256_set1_epi32(above.cb),
                          _mm256_set1_epi32(above.cr)};
    return BandLanes{FromLaneAbove(fresh.y, first.y), FromLaneAbove(fresh.cb, first.cb),
                     FromLaneAbove(fresh.cr, first.cr)};
  }
};

// What the band carries from step to step, in rings of three indexed by the step: own
// pixels of steps t to t + 2, the unmarked pixels below-right of steps t - 2 to t, the new
// values above-right of steps t - 3 to t - 1, and the new values of step t - 1.
struct BandState {
  LanePixels own[3];
  BandLanes belowRight[3];
  __m256i belowRightMarked[3];
  BandLanes aboveRight[3];
  BandLanes left;
};

struct BandColumns {
  ColumnRange span;
  uint32_t rows;      // lane bits of the rows being filled
  int64_t fullFirst;  // from this step to fullEnd every lane is in the span
  int64_t fullEnd;
};

// Step `step` of the band, whose ring slot is kSlot: written out with the slot fixed, so
// the rings stay in registers instead of being moved on.
template <int kSlot>
PELLORAN_AVX2 inline __attribute__((always_inline)) void BandStep(const Band &band,
                                                                  const BandColumns &columns,
                                                                  BandState &state, int64_t step) {
  constexpr int kNext = (kSlot + 1) % 3;
  constexpr int kAfterNext = (kSlot + 2) % 3;
  const LanePixels ahead = band.Ahead(step);
  const LanePixels downRight = band.BelowRight(ahead, step);
  const BandLanes downRightUnmarked = Unmarked(Unpack(downRight), downRight.marked);

  const LanePixels &own = state.own[kSlot];
  const LanePixels &rightPixels = state.own[kNext];
  const BandLanes right = Unpack(rightPixels);
  const BandLanes later = Add(Add(Unmarked(right, rightPixels.marked), downRightUnmarked),
                              Add(state.belowRight[kNext], state.belowRight[kAfterNext]));
  const __m256i minusLaterMarks = _mm256_add_epi32(
      _mm256_add_epi32(rightPixels.marked, downRight.marked),
      _mm256_add_epi32(state.belowRightMarked[kNext], state.belowRightMarked[kAfterNext]));
  // Reciprocals of the counts 4 to 8, rounded up as for the one-pixel mean; count - 4
  // picks one.
  const __m256 reciprocals =
      _mm256_setr_ps(kReciprocals[4].lanes[0], kReciprocals[5].lanes[0], kReciprocals[6].lanes[0],
                     kReciprocals[7].lanes[0], kReciprocals[8].lanes[0], 0.0f, 0.0f, 0.0f);
  const __m256 reciprocal = _mm256_permutevar8x32_ps(
      reciprocals, _mm256_add_epi32(minusLaterMarks, _mm256_set1_epi32(4)));
  const BandLanes above =
      Add(Add(state.aboveRight[kSlot], state.aboveRight[kNext]), state.aboveRight[kAfterNext]);
  const BandLanes sum = Add(Add(later, above), state.left);

  const __m256i laneColumns = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int32_t>(step)),
                                               _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14));
  const __m256i inSpan =
      _mm256_and_si256(_mm256_cmpgt_epi32(laneColumns, _mm256_set1_epi32(columns.span.begin - 1)),
                       _mm256_cmpgt_epi32(_mm256_set1_epi32(columns.span.end), laneColumns));
  const __m256i filled = _mm256_and_si256(own.marked, inSpan);
  const BandLanes original = Unpack(own);
  const BandLanes fresh{
      _mm256_blendv_epi8(original.y, TruncatedMeans(sum.y, reciprocal), filled),
      _mm256_blendv_epi8(original.cb, TruncatedMeans(sum.cb, reciprocal), filled),
      _mm256_blendv_epi8(original.cr, TruncatedMeans(sum.cr, reciprocal), filled)};

  // Each pixel goes back as 8 bytes: its channels and the y of the pixel after it, still
  // the original as that pixel comes next.
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i yCb =
      _mm256_or_si256(_mm256_and_si256(fresh.y, low16), _mm256_slli_epi32(fresh.cb, 16));
  const __m256i crNextY =
      _mm256_or_si256(_mm256_and_si256(fresh.cr, low16), _mm256_slli_epi32(right.y, 16));
  int64_t written[kBandRows];
  constexpr int kWrittenSlot[kBandRows] = {0, 1, 4, 5, 2, 3, 6, 7};
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(written), _mm256_unpacklo_epi32(yCb, crNextY));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(written + 4),
                      _mm256_unpackhi_epi32(yCb, crNextY));
  if (step >= columns.fullFirst && step < columns.fullEnd) {
    for (int lane = 0; lane < kBandRows; ++lane) {
      std::memcpy(band.Pixel(lane, step), &written[kWrittenSlot[lane]], sizeof(int64_t));
    }
  } else {
    const uint32_t lanesInSpan =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(inSpan)));
    for (uint32_t lanes = lanesInSpan & columns.rows; lanes != 0; lanes &= lanes - 1) {
      const int lane = std::countr_zero(lanes);
      std::memcpy(band.Pixel(lane, step), &written[kWrittenSlot[lane]], sizeof(int64_t));
    }
  }

  // Step t + 3 takes over this slot.
  state.own[kSlot] = ahead;
  state.belowRight[kSlot] = downRightUnmarked;
  state.belowRightMarked[kSlot] = downRight.marked;
  state.aboveRight[kSlot] = band.Above(fresh, step);
  state.left = fresh;
}

// Fills rowCount rows (1 to 8) from firstRow between the columns of `span`, which lies in
// the rectangle. The row above must be filled, the marks of these rows and of the row
// below them final, and that row below inside the frame; the buffer must have eight rows
// below firstRow.
PELLORAN_AVX2 inline __attribute__((always_inline)) void FillBand(const FillContext &c,
                                                                  int32_t firstRow,
                                                                  int32_t rowCount,
                                                                  ColumnRange span) {
  // Lanes past a short band read rows further down, and write nothing.
  const int64_t bandStart = int64_t{firstRow} * c.stride;
  const int64_t belowStart = int64_t{firstRow + kBandRows} * c.stride - 2 * (kBandRows - 1);
  const Band band{c.edit + bandStart,  c.mask + bandStart,
                  c.stride - 2,        c.edit + bandStart - c.stride,
                  c.edit + belowStart, c.mask + belowStart};

  // Lane 0 starts one column early and the last lane ends on the span's last column, so
  // that every lane has its left neighbour from the step before.
  const int64_t firstStep = span.begin - 1;
  const int64_t lastStep = span.end - 1 + 2 * (rowCount - 1);
  const bool allLanes = rowCount == kBandRows;
  const BandColumns columns{span, (1u << rowCount) - 1,
                            allLanes ? span.begin + 2 * (kBandRows - 1) : span.end, span.end};

  // Ring slot k holds steps firstStep + k (mod 3). Lanes before their first column only
  // copy pixels, so what they start from does not matter.
  BandState state{};
  for (int k = 0; k < 3; ++k) {
    const int64_t step = firstStep - 3 + k;
    state.own[k] = band.Ahead(step);
    const LanePixels downRight = band.BelowRight(state.own[k], step);
    state.belowRight[k] = Unmarked(Unpack(downRight), downRight.marked);
    state.belowRightMarked[k] = downRight.marked;
  }
  const BandLanes none{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  state.aboveRight[1] = band.Above(none, firstStep - 2);
  state.aboveRight[2] = band.Above(none, firstStep - 1);
  state.left = Unpack(state.own[0]);

  int64_t step = firstStep;
  for (; step + 2 <= lastStep; step += 3) {
    BandStep<0>(band, columns, state, step);
    BandStep<1>(band, columns, state, step + 1);
    BandStep<2>(band, columns, state, step + 2);
  }
  if (step <= lastStep) BandStep<0>(band, columns, state, step++);
  if (step <= lastStep) BandStep<1>(band, columns, state, step);
}

PELLORAN_AVX2 void FillBandAvx2(const FillContext &c, int32_t firstRow, int32_t rowCount,
                                ColumnRange span) {
  FillBand(c, firstRow, rowCount, span);
}

#if defined(PELLORAN_HAVE_AVX512_PATH)
// The same code with AVX-512's sixteen more registers, which hold what the band carries
// from step to step instead of spilling it.
__attribute__((target("avx2,avx512f,avx512vl"))) void FillBandAvx512(const FillContext &c,
                                                                     int32_t firstRow,
                                                                     int32_t rowCount,
                                                                     ColumnRange span) {
  FillBand(c, firstRow, rowCount, span);
}
#endif

#endif  // PELLORAN_HAVE_AVX2_PATH

// The marked pixels of one row, left to right.
void FillRow(const FillContext &c, const WorkRect &rect, int32_t row) {
  const int64_t rowBase = static_cast<int64_t>(row) * c.stride;
  const int64_t end = rowBase + rect.x1;
  int64_t index = rowBase + rect.x0;
#if defined(PELLORAN_HAVE_SSE2)
  const PixelGroup marks = MarksFor(kAllPixels);
  while (index < end) {
    // Stretches of (0, 0, 0), which hold no mark, go by sixteen pixels at a time.
    if (index + 2 * kGroupPixels <= end &&
        IsZero(_mm_or_si128(OrParts(LoadGroup(c.mask + index)),
                            OrParts(LoadGroup(c.mask + index + kGroupPixels))))) {
      index += 2 * kGroupPixels;
      continue;
    }
    if (index + kGroupPixels <= end) {
      const uint32_t marked = SamePixels(LoadGroup(c.mask + index), marks);
      if (marked == 0) {
        index += kGroupPixels;
        continue;
      }
      index += std::countr_zero(marked) / 3;
    } else if (!IsMarked(c.mask[index])) {
      ++index;
      continue;
    }
    index = FillRun(c, index, end);
  }
#else
  for (; index < end; ++index) {
    if (IsMarked(c.mask[index])) FillPixel(c, index);
  }
#endif
}

#if defined(PELLORAN_HAVE_AVX2_PATH)

// Where a band's marks lie: columns around the first and the last, and how many.
struct BandMarks {
  ColumnRange span;
  int64_t count;
};

// Sixteen pixels at a time: a mark is the only mask value with y = 4096 in any lane.
PELLORAN_AVX2 BandMarks FindBandMarks(const FillContext &c, const WorkRect &rect, int32_t firstRow,
                                      int32_t rowCount) {
  constexpr int32_t kWidePixels = 2 * kGroupPixels;
  BandMarks found{ColumnRange{rect.x1, rect.x0}, 0};
  const __m256i markY = _mm256_set1_epi16(kMarkValue.y);
  for (int32_t row = firstRow; row < firstRow + rowCount; ++row) {
    const PIXEL_YC *maskRow = c.mask + static_cast<int64_t>(row) * c.stride;
    int32_t column = rect.x0;
    for (; column + kWidePixels <= rect.x1; column += kWidePixels) {
      const __m256i *lanes = reinterpret_cast<const __m256i *>(maskRow + column);
      int marked = 0;
      for (int part = 0; part < 3; ++part) {
        const __m256i isMark = _mm256_cmpeq_epi16(_mm256_loadu_si256(lanes + part), markY);
        marked += std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(isMark)));
      }
      if (marked == 0) continue;
      found.span.begin = std::min(found.span.begin, column);
      found.span.end = std::max(found.span.end, column + kWidePixels);
      found.count += marked / 2;  // two mask bits per lane
    }
    for (; column < rect.x1; ++column) {
      if (!IsMarked(maskRow[column])) continue;
      found.span.begin = std::min(found.span.begin, column);
      found.span.end = std::max(found.span.end, column + 1);
      ++found.count;
    }
  }
  return found;
}

// A band step, which moves eight rows on by a pixel, costs about as much as filling this
// many marked pixels one by one.
constexpr int64_t kBandStepCost = 2;

#endif  // PELLORAN_HAVE_AVX2_PATH

}  // namespace

void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect, RowRange rows,
                      [[maybe_unused]] const FrameConstants &constants) {
  if (IsEmpty(rect)) return;
  const FillContext c{fpi.ycp_edit, fpi.ycp_temp, fpi.max_w,
                      static_cast<int64_t>(fpi.max_w) * fpi.max_h};
  int32_t row = rows.begin;
#if defined(PELLORAN_HAVE_AVX2_PATH)
  if (constants.avx2) {
    for (; row < rows.end; row += kBandRows) {
      const int32_t rowCount = std::min(kBandRows, rows.end - row);
      const BandMarks marks = FindBandMarks(c, rect, row, rowCount);
      if (marks.count == 0) continue;
      const int64_t bandSteps = marks.span.end - marks.span.begin + 2 * (rowCount - 1);
      const bool bandFits = row + kBandRows < fpi.max_h;
      if (bandFits && marks.count >= kBandStepCost * bandSteps) {
#if defined(PELLORAN_HAVE_AVX512_PATH)
        if (constants.avx512) {
          FillBandAvx512(c, row, rowCount, marks.span);
          continue;
        }
#endif
        FillBandAvx2(c, row, rowCount, marks.span);
        continue;
      }
      for (int32_t bandRow = row; bandRow < row + rowCount; ++bandRow) FillRow(c, rect, bandRow);
    }
  }
#endif
  for (; row < rows.end; ++row) FillRow(c, rect, row);
}

void FillMarkedPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect) {
  FillMarkedPixels(fpi, rect, RowRange{rect.y0, rect.y1}, ComputeFrameConstants(fpi));
}

}  // namespace pelloran
