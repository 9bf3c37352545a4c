/*
 * Decides, per tile of a band of a repainted rectangle, whether an earlier or later frame shifted
 * onto the target frame agrees with it, and uses that to gather colour observations for the
 * repainted pixels. MarkReach first turns a mask of marked pixels into per-pixel bareness bits
 * (kBare, kClear, kApart, set by Chebyshev distance from the nearest mark) and a repaint level of
 * 0, 1 or 2. ShiftCost and MakeOffset judge and encode a candidate shift between two frames.
 * Observe then walks the sources in order, asking Agreement (tile means of brightness differences,
 * cached in cells stamped per source) and the bareness of the source pixels read before storing
 * each colour. RefillInParts repaints the pixels still chosen afterwards, one bounded part at a
 * time.
 */
#include "cli/temporal/temporal_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cli/restore/byte_walk.h"
#include "cli/restore/ring_fill.h"
#include "cli/vector_code.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
// The AVX2 functions below carry their own target attribute, so the build need not enable AVX2;
// every call site still checks VectorCodeInUse at run time before taking them.
#define PELLORAN_TEMPORAL_AVX2 1
#endif

namespace pelloran::temporal {

namespace {

// Fewest clear pixels (sampled) that make a tile's agreement count.
constexpr int kFewestAgreeing = 12;
// Mean absolute brightness difference, in levels, that codec noise and a
// sub-pixel shift leave between two frames of one scene.
constexpr double kAgreeLevels = 6.0;

// A tile's neighbourhoods, tried one after the other: each ring wider where
// text covers most of the tile in one frame or the other. The samples of a
// neighbourhood are summed over square cells of it, which neighbouring tiles
// share; a neighbourhood cut by the area's top or left edge samples another
// lattice and is measured on its own.
constexpr int Apron(size_t ring) { return ring == 0 ? kTileApron : 2 * kTileApron + kTile; }
// The first ring's cells, in pixels a side.
constexpr int kStripCell = 8;

#if defined(__SSE2__)
// Sums of the sample bytes of `v` (sixteen bytes, or eight 16-bit words),
// the first eight bytes' and the last eight's.
void AddHalves(__m128i v, int32_t (&to)[2], int32_t scale) {
  int64_t halves[2];
  // SAD against zero sums the eight bytes of each half into the low bits of a 64-bit lane; callers
  // that hold 16-bit words split them into low and high bytes first, so each byte sum stays one
  // quantity.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), _mm_sad_epu8(v, _mm_setzero_si128()));
  // `scale` brings byte sums to the callers' fixed point: a half whose byte differences add to 40,
  // with scale 256, adds 10240, as the plain loop's 256 * |difference| would.
  to[0] += static_cast<int32_t>(halves[0]) * scale;
  to[1] += static_cast<int32_t>(halves[1]) * scale;
}

// One row of a strip of two cells, sixteen pixels whose reads all lie in
// the source; `lanes` keeps the bytes of its samples. The same sums as the
// plain loop of SumStrip, in 16-bit words: a bilinear read (weights as the
// Reader's) splits into a read across each row and one between the rows.
void StripRowSse2(const uint8_t *targetBare, const uint8_t *targetLuma, const uint8_t *top,
                  const uint8_t *bottom, const uint8_t *topLuma, const uint8_t *bottomLuma,
                  int spanX, int fx, int fy, __m128i lanes, int32_t (&sums)[2],
                  int32_t (&counts)[2]) {
  const auto load = [](const uint8_t *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
  };
  // The target's bareness and the four source pixels a bilinear read touches are ANDed, so a
  // sample is taken only where all five carry kClear.
  const __m128i clear = _mm_set1_epi8(static_cast<char>(kClear));
  __m128i bare = _mm_and_si128(load(targetBare), _mm_and_si128(load(top), load(top + spanX)));
  bare = _mm_and_si128(bare, _mm_and_si128(load(bottom), load(bottom + spanX)));
  // cmpeq after masking with kClear gives 0xFF only where the kClear bit is set; ANDing with
  // `lanes` keeps just this row's sample bytes.
  const __m128i taken = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(bare, clear), clear), lanes);
  // Each taken byte counts 1, summed per eight-pixel cell: pixels 0 to 7 go to counts[0], 8 to 15
  // to counts[1].
  AddHalves(_mm_and_si128(taken, _mm_set1_epi8(1)), counts, 1);
  const __m128i target = load(targetLuma);
  // With no fractional part the read is the source's own byte, so the difference fits a byte and
  // is scaled by 256 afterwards rather than computed in 16-bit words.
  if (fx == 0 && fy == 0) {
    const __m128i read = load(topLuma);
    const __m128i difference =
        _mm_or_si128(_mm_subs_epu8(target, read), _mm_subs_epu8(read, target));
    AddHalves(_mm_and_si128(difference, taken), sums, 256);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  // Bilinear weights in 1/256: across a row (256 - fx, fx), between rows (256 - fy, fy); each pair
  // sums to 256, so a flat area reads back its own brightness times 256.
  const __m128i left = _mm_set1_epi16(static_cast<int16_t>(256 - fx));
  const __m128i right = _mm_set1_epi16(static_cast<int16_t>(fx));
  const __m128i upper = _mm_set1_epi16(static_cast<int16_t>(256 - fy));
  const __m128i lower = _mm_set1_epi16(static_cast<int16_t>(fy));
  const __m128i sign = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i topRow = load(topLuma), topRight = load(topLuma + spanX);
  const __m128i bottomRow = load(bottomLuma), bottomRight = load(bottomLuma + spanX);
  for (int half = 0; half < 2; ++half) {
    const auto words = [half, zero](__m128i bytes) {
      return half == 0 ? _mm_unpacklo_epi8(bytes, zero) : _mm_unpackhi_epi8(bytes, zero);
    };
    // Across: at most 255 * 256, a 16-bit word.
    const __m128i upperRead = _mm_add_epi16(_mm_mullo_epi16(words(topRow), left),
                                            _mm_mullo_epi16(words(topRight), right));
    const __m128i lowerRead = _mm_add_epi16(_mm_mullo_epi16(words(bottomRow), left),
                                            _mm_mullo_epi16(words(bottomRight), right));
    // Between the rows: a 24-bit sum of two products, taken in 16-bit halves,
    // shifted down by 8.
    const __m128i upperLow = _mm_mullo_epi16(upperRead, upper);
    const __m128i lowerLow = _mm_mullo_epi16(lowerRead, lower);
    const __m128i low = _mm_add_epi16(upperLow, lowerLow);
    // The low halves of the two products can wrap when added; an unsigned compare, made signed by
    // flipping the sign bit, finds where the sum fell below one addend, and cmplt gives -1 there,
    // so subtracting it adds the carry to `high`. Example: 0xF000 + 0x2000 wraps to 0x1000, below
    // 0xF000, so high gains 1.
    const __m128i carried =
        _mm_cmplt_epi16(_mm_xor_si128(low, sign), _mm_xor_si128(upperLow, sign));
    const __m128i high = _mm_sub_epi16(
        _mm_add_epi16(_mm_mulhi_epu16(upperRead, upper), _mm_mulhi_epu16(lowerRead, lower)),
        carried);
    // Together high:low is the 24-bit weighted sum; taking its bits 8 to 23 gives the read
    // brightness in 8.8 fixed point, at most 255 * 256, so it fits a word.
    const __m128i read = _mm_or_si128(_mm_slli_epi16(high, 8), _mm_srli_epi16(low, 8));
    // The target's brightness times 256, the same 8.8 scale as `read`.
    const __m128i own = _mm_slli_epi16(words(target), 8);
    __m128i difference = _mm_or_si128(_mm_subs_epu16(own, read), _mm_subs_epu16(read, own));
    difference = _mm_and_si128(
        difference, half == 0 ? _mm_unpacklo_epi8(taken, taken) : _mm_unpackhi_epi8(taken, taken));
    int32_t parts[2] = {0, 0};
    // SAD sums bytes, so the low and high bytes of each 16-bit difference are summed apart and the
    // high ones weighted 256; both eight-byte halves of these words belong to the one cell `half`,
    // so their sums go together to sums[half].
    AddHalves(_mm_and_si128(difference, _mm_set1_epi16(0x00FF)), parts, 1);
    AddHalves(_mm_srli_epi16(difference, 8), parts, 256);
    sums[half] += parts[0] + parts[1];
  }
}
#endif

#if defined(PELLORAN_TEMPORAL_AVX2)
// Sixteen bytes at `at` in the low lane, sixteen at `at + stride` in the high.
__attribute__((target("avx2"))) inline __m256i TwoRows(const uint8_t *at, size_t stride) {
  // The two 16-byte loads become the low and high 128-bit lanes, which the lane-wise AVX2
  // instructions below keep apart.
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + stride));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// AddHalves over both rows: the first eight bytes of each, the last eight's.
__attribute__((target("avx2"))) inline void AddHalvesOfTwo(__m256i v, int32_t (&to)[2],
                                                           int32_t scale) {
  int64_t quarters[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(quarters),
                      _mm256_sad_epu8(v, _mm256_setzero_si256()));
  // Quarters 0 and 1 come from the low lane (the first row), 2 and 3 from the high lane; quarters
  // 0 and 2 are the first eight bytes of each row and so belong to the same cell.
  to[0] += static_cast<int32_t>(quarters[0] + quarters[2]) * scale;
  to[1] += static_cast<int32_t>(quarters[1] + quarters[3]) * scale;
}

// StripRowSse2 for a row and the one `kSampleStep` below it at once, a lane
// each: the target's rows `targetStride` bytes apart, the source's
// `sourceStride`, the rows' lanes `firstLanes` and `secondLanes`.
__attribute__((target("avx2"))) void StripRowsAvx2(const uint8_t *targetBare,
                                                   const uint8_t *targetLuma, const uint8_t *top,
                                                   const uint8_t *bottom, const uint8_t *topLuma,
                                                   const uint8_t *bottomLuma, size_t targetStride,
                                                   size_t sourceStride, int spanX, int fx, int fy,
                                                   __m128i firstLanes, __m128i secondLanes,
                                                   int32_t (&sums)[2], int32_t (&counts)[2]) {
  // _mm256_set_m128i takes the high lane first: `firstLanes` masks the row at `targetBare`,
  // `secondLanes` the row `targetStride` below.
  const __m256i lanes = _mm256_set_m128i(secondLanes, firstLanes);
  const __m256i clear = _mm256_set1_epi8(static_cast<char>(kClear));
  __m256i bare = _mm256_and_si256(
      TwoRows(targetBare, targetStride),
      _mm256_and_si256(TwoRows(top, sourceStride), TwoRows(top + spanX, sourceStride)));
  bare = _mm256_and_si256(
      bare, _mm256_and_si256(TwoRows(bottom, sourceStride), TwoRows(bottom + spanX, sourceStride)));
  const __m256i taken =
      _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(bare, clear), clear), lanes);
  // Counts per cell over both rows at once, as in StripRowSse2.
  AddHalvesOfTwo(_mm256_and_si256(taken, _mm256_set1_epi8(1)), counts, 1);
  const __m256i target = TwoRows(targetLuma, targetStride);
  if (fx == 0 && fy == 0) {
    const __m256i read = TwoRows(topLuma, sourceStride);
    const __m256i difference =
        _mm256_or_si256(_mm256_subs_epu8(target, read), _mm256_subs_epu8(read, target));
    AddHalvesOfTwo(_mm256_and_si256(difference, taken), sums, 256);
    return;
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i left = _mm256_set1_epi16(static_cast<int16_t>(256 - fx));
  const __m256i right = _mm256_set1_epi16(static_cast<int16_t>(fx));
  const __m256i upper = _mm256_set1_epi16(static_cast<int16_t>(256 - fy));
  const __m256i lower = _mm256_set1_epi16(static_cast<int16_t>(fy));
  const __m256i sign = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  const __m256i topRow = TwoRows(topLuma, sourceStride);
  const __m256i topRight = TwoRows(topLuma + spanX, sourceStride);
  const __m256i bottomRow = TwoRows(bottomLuma, sourceStride);
  const __m256i bottomRight = TwoRows(bottomLuma + spanX, sourceStride);
  for (int half = 0; half < 2; ++half) {
    // Unpacking works lane by lane: each half is of both rows.
    const __m256i topWords =
        half == 0 ? _mm256_unpacklo_epi8(topRow, zero) : _mm256_unpackhi_epi8(topRow, zero);
    const __m256i topRightWords =
        half == 0 ? _mm256_unpacklo_epi8(topRight, zero) : _mm256_unpackhi_epi8(topRight, zero);
    const __m256i bottomWords =
        half == 0 ? _mm256_unpacklo_epi8(bottomRow, zero) : _mm256_unpackhi_epi8(bottomRow, zero);
    const __m256i bottomRightWords = half == 0 ? _mm256_unpacklo_epi8(bottomRight, zero)
                                               : _mm256_unpackhi_epi8(bottomRight, zero);
    const __m256i targetWords =
        half == 0 ? _mm256_unpacklo_epi8(target, zero) : _mm256_unpackhi_epi8(target, zero);
    const __m256i takenWords =
        half == 0 ? _mm256_unpacklo_epi8(taken, taken) : _mm256_unpackhi_epi8(taken, taken);
    const __m256i upperRead = _mm256_add_epi16(_mm256_mullo_epi16(topWords, left),
                                               _mm256_mullo_epi16(topRightWords, right));
    const __m256i lowerRead = _mm256_add_epi16(_mm256_mullo_epi16(bottomWords, left),
                                               _mm256_mullo_epi16(bottomRightWords, right));
    const __m256i upperLow = _mm256_mullo_epi16(upperRead, upper);
    const __m256i lowerLow = _mm256_mullo_epi16(lowerRead, lower);
    const __m256i low = _mm256_add_epi16(upperLow, lowerLow);
    const __m256i carried =
        _mm256_cmpgt_epi16(_mm256_xor_si256(upperLow, sign), _mm256_xor_si256(low, sign));
    const __m256i high = _mm256_sub_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(upperRead, upper),
                                                           _mm256_mulhi_epu16(lowerRead, lower)),
                                          carried);
    const __m256i read = _mm256_or_si256(_mm256_slli_epi16(high, 8), _mm256_srli_epi16(low, 8));
    const __m256i own = _mm256_slli_epi16(targetWords, 8);
    const __m256i difference = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu16(own, read), _mm256_subs_epu16(read, own)), takenWords);
    int32_t parts[2] = {0, 0};
    AddHalvesOfTwo(_mm256_and_si256(difference, _mm256_set1_epi16(0x00FF)), parts, 1);
    AddHalvesOfTwo(_mm256_srli_epi16(difference, 8), parts, 256);
    sums[half] += parts[0] + parts[1];
  }
}
#endif

}  // namespace

// Lays out each ring's cell grid and the near grid for rows y0 to y1 of `rect`; each grid starts
// its apron or margin above and left of the band so that index 0 covers the first pixel any tile
// or near ring can read. A band of zero or negative height gets no tiles.
Agreement::Agreement(const Plane &target, const WorkRectangle &rect, int y0, int y1)
    : target_(target), rect_(rect), firstRow_(y0) {
  // Tiles round up, so a last partial column or row of tiles still has a verdict.
  tilesX_ = (rect.width() + kTile - 1) / kTile;
  const int tilesY = (y1 - y0 + kTile - 1) / kTile;
  tileCount_ = static_cast<size_t>(tilesX_) * std::max(0, tilesY);
  verdicts_.assign(tileCount_, kUnknown);
  for (size_t ring = 0; ring < kRings; ++ring) {
    Cells &cells = cells_[ring];
    const int apron = Apron(ring);
    // The first ring's cells are kStripCell pixels wide and sampled at kSampleStep, so SumStrip
    // can fill two side by side; wider rings use 16-pixel cells sampled twice as sparsely.
    cells.size = ring == 0 ? kStripCell : 16;
    cells.step = ring == 0 ? kSampleStep : 2 * kSampleStep;
    // Cell (0, 0) begins one apron left of and above the band's first tile.
    cells.x0 = rect.x0 - apron;
    cells.y0 = rect.y0 + y0 - apron;
    cells.across = (tilesX_ * kTile + 2 * apron) / cells.size;
    const int down = (std::max(0, tilesY) * kTile + 2 * apron) / cells.size;
    cells.sums.resize(static_cast<size_t>(cells.across) * down);
  }
  // Aligned on the rectangle's corner whatever the band, so that a pixel's
  // cells are the same in every band.
  constexpr int kNearMargin = kNearReach * kNearCell;
  near_.x0 = rect.x0 - kNearMargin;
  near_.y0 = rect.y0 + y0 - kNearMargin;
  near_.across = (rect.width() + kNearCell - 1) / kNearCell + 2 * kNearReach;
  near_.down = (std::max(0, y1 - y0) + kNearCell - 1) / kNearCell + 2 * kNearReach;
}

// Returns -1 where the target or source pixel lacks kBare (not comparable), otherwise 1 when their
// brightnesses differ by more than kFarLevels; the source's Luma is compared in 8.8 fixed point
// against the target's byte times 256.
int Agreement::FarApart(int x, int y) const {
  const size_t at = static_cast<size_t>(y) * target_.w + x;
  if ((target_.bare[at] & kBare) == 0 || !source_->Bare(x, y, kBare)) return -1;
  return std::abs(target_.luma[at] * 256 - source_->Luma(x, y)) > kFarLevels * 256 ? 1 : 0;
}

void Agreement::SumNear(NearCell &cell, int nx, int ny) {
  const int w = target_.w, h = target_.h;
  // Stamping before the bounds check means a cell outside the picture is settled once, with
  // nothing compared and nothing far.
  cell.summed = stamp_;
  cell.compared = cell.far = 0;
  // A cell's first pixel stands for it, as the tiles' agreement samples every
  // second pixel of every second row: reading all four cost a fifth more time
  // on a whole run and changed nothing seen on real clips.
  const int x = near_.x0 + nx * kNearCell, y = near_.y0 + ny * kNearCell;
  // Cells of the margin can lie outside the picture; they add nothing to JudgeNear's counts.
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  const int apart = FarApart(x, y);
  cell.compared = apart >= 0;
  cell.far = apart > 0;
}

// Counts cell by cell, spreading outwards, and says false as soon as a ring of reach 1 or more
// leaves at least kNearFewest compared samples of which more than a quarter are far apart; e.g. 20
// compared and 6 far gives 24 > 20, false. The pixel's own cell alone never decides.
bool Agreement::JudgeNear(int cx, int cy) {
  int compared = 0, far = 0;
  // Ring by ring: the cells `reach` from the pixel's, in rows and columns.
  for (int reach = 0; reach <= kNearReach; ++reach) {
    for (int ny = cy - reach; ny <= cy + reach; ++ny) {
      const bool edgeRow = ny == cy - reach || ny == cy + reach;
      // Edge rows of a ring take every cell; rows between take only the two end cells, at cx -
      // reach and cx + reach, as the step of 2 * reach skips straight from one to the other. At
      // reach 0 the single cell is read once.
      for (int nx = cx - reach; nx <= cx + reach; nx += edgeRow ? 1 : 2 * std::max(1, reach)) {
        NearCell &cell = near_.cells[static_cast<size_t>(ny) * near_.across + nx];
        if (cell.summed != stamp_) SumNear(cell, nx, ny);
        compared += cell.compared;
        far += cell.far;
      }
    }
    // The counts accumulate over rings, so a far pixel close by weighs in every later test too.
    if (reach > 0 && compared >= kNearFewest && 4 * far > compared) return false;
  }
  return true;
}

// Returns the verdict of the first ring whose neighbourhood has at least kFewestAgreeing samples:
// agreement when the mean difference is at most kAgreeLevels. Example: a sum of 256 * 60 over 12
// samples is a mean of 5 levels, within 6, so true. A tile with too few samples in every ring is
// judged false.
bool Agreement::Measure(int tile) {
  const int tileX = rect_.x0 + (tile % tilesX_) * kTile;
  const int tileY = rect_.y0 + firstRow_ + (tile / tilesX_) * kTile;
  for (size_t ring = 0; ring < kRings; ++ring) {
    const int apron = Apron(ring);
    int64_t sum = 0, count = 0;
    // The shared cells are used only when the apron stays within the picture's top and left; cells
    // reaching past the right or bottom edge are clipped in SumCell.
    if (tileX - apron >= 0 && tileY - apron >= 0) {
      Cells &cells = cells_[ring];
      const int firstX = (tileX - apron - cells.x0) / cells.size;
      const int firstY = (tileY - apron - cells.y0) / cells.size;
      const int span = (kTile + 2 * apron) / cells.size;
      for (int cy = firstY; cy < firstY + span; ++cy) {
        const Sum *row = cells.sums.data() + static_cast<size_t>(cy) * cells.across;
        for (int cx = firstX; cx < firstX + span; ++cx) {
          if (row[cx].stamp != stamp_) SumCell(cells, cx, cy);
          sum += row[cx].sum;
          count += row[cx].count;
        }
      }
    } else {
      // Clipped to the picture on every side and sampled directly, at the ring's step.
      const WorkRectangle around{std::max(0, tileX - apron), std::max(0, tileY - apron),
                                 std::min(target_.w, tileX + kTile + apron),
                                 std::min(target_.h, tileY + kTile + apron)};
      SumOver(around, cells_[ring].step, sum, count);
    }
    // Sums are in 8.8 fixed point, hence the division by 256 before comparing with kAgreeLevels
    // per sample.
    if (count >= kFewestAgreeing) {
      return static_cast<double>(sum) / 256.0 <= kAgreeLevels * static_cast<double>(count);
    }
  }
  return false;
}

// Fills the cell on first use for the current source (its stamp differs from stamp_); later tiles
// sharing it reuse the sums.
void Agreement::SumCell(Cells &cells, int cx, int cy) {
  Sum &cell = cells.sums[static_cast<size_t>(cy) * cells.across + cx];
  if (cells.step == kSampleStep) {
    // Strip cells come in pairs: `cx & ~1` is the pair's even left cell, and SumStrip stamps both,
    // so asking for an odd cell fills its left neighbour too.
    SumStrip(cells, cx & ~1, cy);
  } else {
    const int x0 = cells.x0 + cx * cells.size, y0 = cells.y0 + cy * cells.size;
    // Only the right and bottom edges need clipping, as Measure uses cells only when the apron
    // lies at or below and right of the picture's origin.
    const WorkRectangle around{x0, y0, std::min(target_.w, x0 + cells.size),
                               std::min(target_.h, y0 + cells.size)};
    int64_t sum = 0, count = 0;
    SumOver(around, cells.step, sum, count);
    cell.stamp = stamp_;
    cell.sum = static_cast<int32_t>(sum);
    cell.count = static_cast<int32_t>(count);
  }
}

// Two cells of kSampleStep side by side, every pixel of their rows compared
// at once and the samples taken from that.
void Agreement::SumStrip(Cells &cells, int cx, int cy) {
  constexpr int kWidth = 2 * kStripCell;
  const Reader &source = *source_;
  const Offset &offset = source.offset();
  const Plane &plane = source.fine();
  const int w = target_.w, h = target_.h;
  const int spanX = source.spanX(), spanY = source.spanY();
  const int x0 = cells.x0 + cx * cells.size, y0 = cells.y0 + cy * cells.size;
  // Pixels whose reads lie inside the source.
  const int from = std::max({x0, 0, -offset.dx}) - x0;
  const int to = std::min({x0 + kWidth, w, w - spanX - offset.dx}) - x0;
  int32_t sums[2] = {0, 0}, counts[2] = {0, 0};
  [[maybe_unused]] const VectorCode code = VectorCodeInUse();
  const int yEnd = std::min(h, y0 + cells.size);
  for (int y = y0; y < yEnd; y += kSampleStep) {
    const int sourceY = y + offset.dy;
    // A row whose source rows y + dy or y + dy + spanY fall outside the picture adds nothing to
    // either cell.
    if (sourceY < 0 || sourceY + spanY >= h || from >= to) continue;
    const size_t at = static_cast<size_t>(y) * w + x0;
    const size_t sourceAt = static_cast<size_t>(sourceY) * w + x0 + offset.dx;
    const uint8_t *targetBare = target_.bare.data() + at;
    const uint8_t *targetLuma = target_.luma.data() + at;
    const uint8_t *top = plane.bare.data() + sourceAt;
    const uint8_t *bottom = top + static_cast<size_t>(spanY) * w;
    const uint8_t *topLuma = plane.luma.data() + sourceAt;
    const uint8_t *bottomLuma = topLuma + static_cast<size_t>(spanY) * w;
    // The sampled column alternates with each sampled row, as in SumOver, so the lattice is the
    // same whichever way a neighbourhood is summed.
    const int phase = (y / kSampleStep) % kSampleStep;
#if defined(PELLORAN_TEMPORAL_AVX2)
    // Two rows at once need the next sampled row inside the cell and its source rows inside the
    // picture; otherwise the rows go one at a time.
    const bool twoRows = y + kSampleStep < yEnd && sourceY + kSampleStep + spanY < h;
    if (code >= VectorCode::kAvx2 && from == 0 && to == kWidth && twoRows) {
      // The row below samples the other phase.
      const __m128i first = _mm_set1_epi16(static_cast<int16_t>(phase == 0 ? 0x00FF : 0xFF00));
      const __m128i second = _mm_set1_epi16(static_cast<int16_t>(phase == 0 ? 0xFF00 : 0x00FF));
      // Target and source share the width w, so both advance by the same stride to the next
      // sampled row.
      const size_t stride = static_cast<size_t>(kSampleStep) * w;
      StripRowsAvx2(targetBare, targetLuma, top, bottom, topLuma, bottomLuma, stride, stride, spanX,
                    offset.fx, offset.fy, first, second, sums, counts);
      // Together with the loop's own step this skips the row just handled in the high lane.
      y += kSampleStep;
      continue;
    }
#endif
#if defined(__SSE2__)
    // Words of 0x00FF keep the even bytes and 0xFF00 the odd ones, so phase 0 samples pixels 0, 2,
    // 4 and phase 1 pixels 1, 3, 5 of the strip.
    if (code >= VectorCode::kSse2 && from == 0 && to == kWidth) {
      const __m128i lanes = _mm_set1_epi16(static_cast<int16_t>(phase == 0 ? 0x00FF : 0xFF00));
      StripRowSse2(targetBare, targetLuma, top, bottom, topLuma, bottomLuma, spanX, offset.fx,
                   offset.fy, lanes, sums, counts);
      continue;
    }
#endif
    // Columns outside from..to stay zeroed, so they are never counted as samples below.
    uint8_t clear[kWidth] = {};
    int32_t difference[kWidth] = {};
    for (int i = from; i < to; ++i) {
      clear[i] = static_cast<uint8_t>(targetBare[i] & top[i] & top[i + spanX] & bottom[i] &
                                      bottom[i + spanX] & kClear);
    }
    if (spanX == 0 && spanY == 0) {
      // Read unblurred: the source's brightness is its own, in whole levels.
      for (int i = from; i < to; ++i) {
        difference[i] = 256 * std::abs(targetLuma[i] - topLuma[i]);
      }
    } else {
      const std::array<int, 4> &weights = source.weights();
      for (int i = from; i < to; ++i) {
        // The same weighted read as the vector code: four bytes weighted in 1/256 and shifted down
        // by 8, leaving an 8.8 fixed-point brightness to compare with the target times 256.
        const int read = (weights[0] * topLuma[i] + weights[1] * topLuma[i + spanX] +
                          weights[2] * bottomLuma[i] + weights[3] * bottomLuma[i + spanX]) >>
                         8;
        difference[i] = std::abs(targetLuma[i] * 256 - read);
      }
    }
    // The samples: every second pixel, from the first or the second as the row says.
    for (int i = phase; i < kWidth; i += kSampleStep) {
      const int cell = i / kStripCell;
      const int taken = clear[i] != 0 ? 1 : 0;
      sums[cell] += taken * difference[i];
      counts[cell] += taken;
    }
  }
  // Both cells are stamped even when they took no samples, so a cell with nothing comparable is
  // not summed again for this source.
  for (int cell = 0; cell < 2; ++cell) {
    Sum &sum = cells.sums[static_cast<size_t>(cy) * cells.across + cx + cell];
    sum.stamp = stamp_;
    sum.sum = sums[cell];
    sum.count = counts[cell];
  }
}

// Every `step`-th row of `around` and every `step`-th pixel of it, each row
// starting one pixel later than the one `step` rows before.
void Agreement::SumOver(const WorkRectangle &around, int step, int64_t &sum, int64_t &count) const {
  const int w = target_.w;
  const Reader &source = *source_;
  for (int y = around.y0; y < around.y1; y += step) {
    // The start column cycles with y / step, so with step 2 rows y0, y0 + 4 start at around.x0 and
    // rows y0 + 2, y0 + 6 one pixel later.
    for (int x = around.x0 + (y / step) % step; x < around.x1; x += step) {
      const size_t at = static_cast<size_t>(y) * w + x;
      if ((target_.bare[at] & kClear) == 0 || !source.Bare(x, y, kClear)) continue;
      sum += std::abs(target_.luma[at] * 256 - source.Luma(x, y));
      ++count;
    }
  }
}

namespace {

// Sums of one row of ShiftCost's samples: `n` pixels `kStep` apart (1 or 2),
// sixteen bytes at a time where SSE2 is there.
#if defined(PELLORAN_TEMPORAL_AVX2)
// RowCost's whole chunks of 32 bytes, added to `sum` and `count`: returns
// the first sample left.
template <int kStep>
__attribute__((target("avx2"))) int RowCostAvx2(const uint8_t *laterLuma, const uint8_t *laterBare,
                                                const uint8_t *earlierLuma,
                                                const uint8_t *earlierBare, int n, int64_t &sum,
                                                int64_t &count) {
  const __m256i clear = _mm256_set1_epi8(static_cast<char>(kClear));
  const __m256i lanes = kStep == 1 ? _mm256_set1_epi8(-1) : _mm256_set1_epi16(0x00FF);
  const __m256i one = _mm256_set1_epi8(1), zero = _mm256_setzero_si256();
  __m256i sums = zero, counts = zero;
  int i = 0;
  // A chunk is taken only if its 32 bytes end at or before the last sample's byte, (n - 1) *
  // kStep. Example with kStep 2 and n = 20: the last sample is byte 38; the chunk at i = 0 covers
  // bytes 0 to 31, the next would end at byte 63, so 16 is returned and samples 16 to 19 are left.
  for (; i * kStep + 32 <= (n - 1) * kStep + 1; i += 32 / kStep) {
    const int at = i * kStep;
    const __m256i later = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(laterLuma + at));
    const __m256i earlier = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(earlierLuma + at));
    const __m256i both = _mm256_and_si256(
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(laterBare + at)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i *>(earlierBare + at))),
        clear);
    // With kStep 2 the 0x00FF words keep only the even bytes, which are the samples; the odd bytes
    // read between them are dropped here.
    const __m256i taken = _mm256_and_si256(_mm256_cmpeq_epi8(both, clear), lanes);
    const __m256i difference =
        _mm256_or_si256(_mm256_subs_epu8(later, earlier), _mm256_subs_epu8(earlier, later));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_and_si256(difference, taken), zero));
    counts = _mm256_add_epi64(counts, _mm256_sad_epu8(_mm256_and_si256(taken, one), zero));
  }
  int64_t quarters[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(quarters), sums);
  sum += quarters[0] + quarters[1] + quarters[2] + quarters[3];
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(quarters), counts);
  count += quarters[0] + quarters[1] + quarters[2] + quarters[3];
  // Counted in samples, not bytes, so RowCost's SSE2 and plain loops continue from the same place.
  return i;
}
#endif

template <int kStep>
void RowCost(const uint8_t *laterLuma, const uint8_t *laterBare, const uint8_t *earlierLuma,
             const uint8_t *earlierBare, int n, int64_t &sum, int64_t &count) {
  int i = 0;
  [[maybe_unused]] const VectorCode code = VectorCodeInUse();
#if defined(PELLORAN_TEMPORAL_AVX2)
  // AVX2 takes whole 32-byte chunks first, then SSE2 picks up from the returned index with 16-byte
  // chunks, then the plain loop finishes; each stage starts where the last stopped, so no sample
  // is counted twice.
  if (code >= VectorCode::kAvx2) {
    i = RowCostAvx2<kStep>(laterLuma, laterBare, earlierLuma, earlierBare, n, sum, count);
  }
#endif
#if defined(__SSE2__)
  if (code >= VectorCode::kSse2) {
    const __m128i clear = _mm_set1_epi8(static_cast<char>(kClear));
    // The bytes that are samples.
    const __m128i lanes = kStep == 1 ? _mm_set1_epi8(-1) : _mm_set1_epi16(0x00FF);
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    __m128i sums = zero, counts = zero;
    // Whole chunks ending at or before the last sample.
    for (; i * kStep + 16 <= (n - 1) * kStep + 1; i += 16 / kStep) {
      const int at = i * kStep;
      const auto load = [at](const uint8_t *row) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + at));
      };
      const __m128i later = load(laterLuma), earlier = load(earlierLuma);
      const __m128i both = _mm_and_si128(_mm_and_si128(load(laterBare), load(earlierBare)), clear);
      const __m128i taken = _mm_and_si128(_mm_cmpeq_epi8(both, clear), lanes);
      const __m128i difference =
          _mm_or_si128(_mm_subs_epu8(later, earlier), _mm_subs_epu8(earlier, later));
      sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(difference, taken), zero));
      counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(taken, one), zero));
    }
    int64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), sums);
    sum += halves[0] + halves[1];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), counts);
    count += halves[0] + halves[1];
  }
#endif
  // Sums of plain brightness differences, in whole levels, unlike Agreement's 8.8 sums.
  int32_t rowSum = 0, rowCount = 0;
  for (; i < n; ++i) {
    const int both = (laterBare[i * kStep] & earlierBare[i * kStep] & kClear) >> 1;
    rowSum += both * std::abs(laterLuma[i * kStep] - earlierLuma[i * kStep]);
    rowCount += both;
  }
  sum += rowSum;
  count += rowCount;
}

}  // namespace

// Gives every picture pixel bareness bits from its Chebyshev distance to the nearest nonzero pixel
// of `marked` (laid out over `rect`), and every rectangle pixel a repaint level: 1 for each of
// kHaloReach and kApartReach that the distance is within. Pixels farther than kClearReach from the
// rectangle keep all bits.
void MarkReach(const std::vector<uint8_t> &marked, const WorkRectangle &rect, int w, int h,
               std::vector<uint8_t> &bare, std::vector<uint8_t> &repaint) {
  // Pixels with no mark near carry all three bits, as if at distance kFarther.
  constexpr uint8_t kFar = kBare | kClear | kApart;
  // Distances are counted up to this: farther is all the same.
  constexpr int kFarther = kClearReach + 1;
  // Every pixel starts far; only pixels of `reach` are rewritten below.
  bare.assign(static_cast<size_t>(w) * h, kFar);
  repaint.assign(static_cast<size_t>(rect.area()), 0);
  const int rectW = rect.width(), rectH = rect.height();
  // A mask of the wrong size or an empty rectangle leaves every pixel far and nothing to repaint.
  if (marked.size() != repaint.size() || rect.empty()) return;
  // Only pixels this close to the rectangle can be near a mark.
  const WorkRectangle reach{std::max(0, rect.x0 - kClearReach), std::max(0, rect.y0 - kClearReach),
                            std::min(w, rect.x1 + kClearReach), std::min(h, rect.y1 + kClearReach)};
  const int reachW = reach.width();
  // Along each row of the rectangle, the distance to the row's nearest mark.
  std::vector<uint8_t> across(static_cast<size_t>(rectH) * reachW);
  for (int y = 0; y < rectH; ++y) {
    // `marks` is shifted left by the rectangle's offset within `reach`, so marks[i] lines up with
    // distance[i]; it is read only for i between first and end.
    const uint8_t *marks = marked.data() + static_cast<size_t>(y) * rectW - (rect.x0 - reach.x0);
    uint8_t *distance = across.data() + static_cast<size_t>(y) * reachW;
    const int first = rect.x0 - reach.x0, end = first + rectW;
    int run = kFarther;
    for (int i = 0; i < reachW; ++i) {
      // Two sweeps give the distance to the nearest mark in the row, capped at kFarther. Example:
      // a mark at column 3 alone gives 0 at 3, 1 at 2 and 4, 2 at 1 and 5, and so on until the
      // cap.
      run = i >= first && i < end && marks[i] != 0 ? 0 : std::min(run + 1, kFarther);
      distance[i] = static_cast<uint8_t>(run);
    }
    run = kFarther;
    // The right-to-left sweep takes the smaller of its run and the first sweep's, covering marks
    // on either side.
    for (int i = reachW - 1; i >= 0; --i) {
      run = i >= first && i < end && marks[i] != 0 ? 0 : std::min(run + 1, kFarther);
      distance[i] = static_cast<uint8_t>(std::min<int>(distance[i], run));
    }
  }
  std::vector<uint8_t> nearest(static_cast<size_t>(reachW));
  for (int y = reach.y0; y < reach.y1; ++y) {
    std::fill(nearest.begin(), nearest.end(), kFarther);
    // Only rows within kClearReach of y can hold a nearer mark; rows outside the rectangle hold
    // none.
    for (int dy = -kClearReach; dy <= kClearReach; ++dy) {
      const int row = y + dy - rect.y0;
      if (row < 0 || row >= rectH) continue;
      const uint8_t *distance = across.data() + static_cast<size_t>(row) * reachW;
      const uint8_t down = static_cast<uint8_t>(std::abs(dy));
      for (int i = 0; i < reachW; ++i) {
        // max(|dy|, row distance) is the Chebyshev distance to that row's nearest mark; the
        // minimum over rows is the distance to the nearest mark of all.
        nearest[static_cast<size_t>(i)] =
            std::min(nearest[static_cast<size_t>(i)], std::max(down, distance[i]));
      }
    }
    uint8_t *bits = bare.data() + static_cast<size_t>(y) * w + reach.x0;
    for (int i = 0; i < reachW; ++i) {
      const int d = nearest[static_cast<size_t>(i)];
      // Each bit is kept only beyond its own reach; a pixel within kHaloReach of a mark loses
      // kBare, within kClearReach loses kClear, within kApartReach loses kApart.
      bits[i] = static_cast<uint8_t>((d > kHaloReach ? kBare : 0) | (d > kClearReach ? kClear : 0) |
                                     (d > kApartReach ? kApart : 0));
    }
    if (y < rect.y0 || y >= rect.y1) continue;
    uint8_t *repainted = repaint.data() + static_cast<size_t>(y - rect.y0) * rectW;
    const uint8_t *d = nearest.data() + (rect.x0 - reach.x0);
    for (int x = 0; x < rectW; ++x) {
      // Level 2 is within both kHaloReach and kApartReach, 1 within one of them, 0 within neither.
      repainted[x] =
          static_cast<uint8_t>((d[x] <= kHaloReach ? 1 : 0) + (d[x] <= kApartReach ? 1 : 0));
    }
  }
}

Cost ShiftCost(const Plane &earlier, const Plane &later, int dx, int dy, int step) {
  // The overlap where later (x, y) and earlier (x + dx, y + dy) both lie in their pictures.
  // Example: widths 100 and dx = 3 give x from 0 to 97.
  const int x0 = std::max(0, -dx), x1 = std::min(later.w, earlier.w - dx);
  const int y0 = std::max(0, -dy), y1 = std::min(later.h, earlier.h - dy);
  int64_t sum = 0, count = 0;
  // Samples per row, rounded up: 97 columns at step 2 give 49; rows are taken at the same step. No
  // overlap gives n = 0 and no rows are read.
  const int n = x1 > x0 ? (x1 - x0 + step - 1) / step : 0;
  for (int y = y0; y < y1 && n > 0; y += step) {
    const size_t laterAt = static_cast<size_t>(y) * later.w + x0;
    const size_t earlierAt = static_cast<size_t>(y + dy) * earlier.w + x0 + dx;
    const uint8_t *laterLuma = later.luma.data() + laterAt;
    const uint8_t *laterBare = later.bare.data() + laterAt;
    const uint8_t *earlierLuma = earlier.luma.data() + earlierAt;
    const uint8_t *earlierBare = earlier.bare.data() + earlierAt;
    if (step == 1) {
      RowCost<1>(laterLuma, laterBare, earlierLuma, earlierBare, n, sum, count);
    } else if (step == 2) {
      RowCost<2>(laterLuma, laterBare, earlierLuma, earlierBare, n, sum, count);
    } else {
      for (int i = 0; i < n; ++i) {
        const int both = (laterBare[i * step] & earlierBare[i * step] & kClear) >> 1;
        sum += both * std::abs(laterLuma[i * step] - earlierLuma[i * step]);
        count += both;
      }
    }
  }
  Cost cost;
  cost.count = count;
  // The mean difference in whole levels over pixels clear in both frames; with no such pixel,
  // cost.mean is left as Cost sets it by default.
  if (count > 0) cost.mean = static_cast<double>(sum) / static_cast<double>(count);
  return cost;
}

Offset MakeOffset(double dx, double dy) {
  Offset offset;
  // Splits a shift into its floor and a fraction in 1/256. Example: -1.3 becomes whole -2 with
  // fraction lround(0.7 * 256) = 179.
  const auto split = [](double value, int &whole, int &fraction) {
    whole = static_cast<int>(std::floor(value));
    // The fraction is rounded, so it can reach 256 for a value just below a whole number; the snap
    // below catches that.
    fraction = static_cast<int>(std::lround((value - whole) * 256));
    // Closer than 1/10 pixel to a whole one, the source is read unblurred:
    // the shift's error is about that.
    if (fraction < 26) fraction = 0;
    // Above 230 (about 0.9 pixel) the shift rounds up to the next whole pixel: 2.95 gives 243, so
    // whole becomes 3 and fraction 0.
    if (fraction > 230) {
      fraction = 0;
      ++whole;
    }
  };
  split(dx, offset.dx, offset.fx);
  split(dy, offset.dy, offset.fy);
  return offset;
}

namespace {

// Columns `from` .. `to` - 1 of `served`: 1 where every source pixel read
// (`top` and `bottom` the bareness of its rows) has a bit that `need` asks.
void ServeRow(const uint8_t *top, const uint8_t *bottom, const uint8_t *need, int spanX, int from,
              int to, uint8_t *served) {
  int x = from;
#if defined(__SSE2__)
  const auto load = [](const uint8_t *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
  };
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
  for (; x + 16 <= to; x += 16) {
    const __m128i bits = _mm_and_si128(_mm_and_si128(load(top + x), load(top + x + spanX)),
                                       _mm_and_si128(load(bottom + x), load(bottom + x + spanX)));
    // `need` holds one bit, kApart or kBare, or 0; a nonzero AND means all four source reads have
    // that bit and the pixel still wants it.
    const __m128i wanted = _mm_and_si128(bits, load(need + x));
    // andnot against the zero-compare mask gives 1 where `wanted` is nonzero and 0 elsewhere, the
    // same bytes as the plain loop.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(served + x),
                     _mm_andnot_si128(_mm_cmpeq_epi8(wanted, zero), one));
  }
#endif
  for (; x < to; ++x) {
    served[x] = (top[x] & top[x + spanX] & bottom[x] & bottom[x + spanX] & need[x]) != 0;
  }
}

}  // namespace

void Observe(const Plane &target, const std::vector<uint8_t> &repaint, const WorkRectangle &rect,
             int y0, int y1, const std::vector<Source> &sources, Colour *observations,
             uint8_t *observed) {
  const int rectW = rect.width();
  const int rows = y1 - y0;
  // An empty band or rectangle leaves `observations` and `observed` untouched.
  if (rows <= 0 || rectW <= 0) return;
  const size_t bandPixels = static_cast<size_t>(rows) * rectW;
  const size_t bandAt = static_cast<size_t>(y0) * rectW;
  // What a pixel still wanting observations needs of every source pixel
  // read, where the scene moved and where it stood still; 0 once it wants
  // none.
  std::vector<uint8_t> needMoved(bandPixels), needStill(bandPixels);
  // Per row, the columns between which pixels still want observations.
  std::vector<int> first(static_cast<size_t>(rows)), end(static_cast<size_t>(rows));
  // One row's pixels a source serves (1).
  std::vector<uint8_t> served(static_cast<size_t>(rectW), 0);
  Agreement agreement(target, rect, y0, y1);
  const int w = target.w, h = target.h;
  // Each pass rebuilds what pixels need from `observed`, so a pixel filled to kMostObservations in
  // pass 0 takes no part in pass 1; pass 1 asks kBare instead of kApart of moved sources and, for
  // level-2 pixels, of still ones.
  for (int pass = 0; pass < 2; ++pass) {
    int64_t wanting = 0;
    for (int row = 0; row < rows; ++row) {
      first[static_cast<size_t>(row)] = rectW;
      end[static_cast<size_t>(row)] = 0;
      for (int x = 0; x < rectW; ++x) {
        const size_t at = static_cast<size_t>(row) * rectW + x;
        const uint8_t repainted = repaint[bandAt + at];
        // `observed` counts the observations stored so far; only pixels with none yet want any in
        // this pass.
        const bool wants = repainted != 0 && observed[bandAt + at] == 0;
        // Where the scene stands still, a pixel's own bleed sits at the same
        // place in the source; where it moved, the ring reads another place.
        needMoved[at] = wants ? (pass == 0 ? kApart : kBare) : 0;
        needStill[at] = wants ? (pass == 0 || repainted != 2 ? kApart : kBare) : 0;
        if (!wants) continue;
        ++wanting;
        first[static_cast<size_t>(row)] = std::min(first[static_cast<size_t>(row)], x);
        end[static_cast<size_t>(row)] = x + 1;
      }
    }
    // Sources are tried in the order given; once no pixel of the band wants observations the later
    // ones are not read.
    for (const Source &source : sources) {
      if (wanting == 0) break;
      const Reader reader(source);
      // The second argument is the source's position counted from 1.
      agreement.Resume(reader, static_cast<size_t>(&source - sources.data()) + 1);
      const Offset &offset = source.offset;
      // Any whole or fractional shift counts as moved; only an exact zero offset uses needStill.
      const bool moved = offset.dx != 0 || offset.dy != 0 || offset.fx != 0 || offset.fy != 0;
      const uint8_t *need = moved ? needMoved.data() : needStill.data();
      const int spanX = reader.spanX(), spanY = reader.spanY();
      // Columns whose pixels read lie inside the source.
      const int inFirst = -offset.dx - rect.x0;
      // Columns, in the rectangle's coordinates, whose reads x + dx to x + dx + spanX lie inside
      // the picture.
      const int inEnd = w - spanX - offset.dx - rect.x0;
      for (int row = 0; row < rows; ++row) {
        const int areaY = rect.y0 + y0 + row;
        const int sourceY = areaY + offset.dy;
        // Rows whose source rows fall outside the picture are skipped for this source.
        if (sourceY < 0 || sourceY + spanY >= h) continue;
        int &rowFirst = first[static_cast<size_t>(row)];
        int &rowEnd = end[static_cast<size_t>(row)];
        // Only columns that still want observations and whose reads lie inside the picture are
        // served.
        const int from = std::max(rowFirst, inFirst), to = std::min(rowEnd, inEnd);
        if (from >= to) continue;
        const uint8_t *top =
            source.fine->bare.data() + static_cast<size_t>(sourceY) * w + (rect.x0 + offset.dx);
        const uint8_t *bottom = top + static_cast<size_t>(spanY) * w;
        const uint8_t *rowNeed = need + static_cast<size_t>(row) * rectW;
        ServeRow(top, bottom, rowNeed, spanX, from, to, served.data());
        // The colours read come from far in memory: the next row's are
        // fetched while this row's are taken.
        if (sourceY + spanY + 1 < h) {
          const RgbImage &decoded = *source.decoded;
          // The byte offset of the first colour read in a row; `bytes` spans the reads up to
          // column to - 1 + spanX.
          const size_t at = static_cast<size_t>(rect.x0 + offset.dx + from) * decoded.channels;
          const size_t bytes = static_cast<size_t>(to - from + spanX) * decoded.channels;
          for (int below = 1; below <= 1 + spanY; ++below) {
            const uint8_t *next = decoded.row(sourceY + below) + at;
            // One prefetch every 64 bytes touches each cache line of the next rows once.
            for (size_t byte = 0; byte < bytes; byte += 64) __builtin_prefetch(next + byte);
          }
        }
        bool dropped = false;
        const size_t rowAt = bandAt + static_cast<size_t>(row) * rectW;
        // A tile's part of the row at a time: one agreement for its pixels,
        // asked at the first of them.
        for (int part = from; part < to;) {
          // The end of the tile holding `part`, in the rectangle's columns, as the bit-or rounds
          // up when kTile is a power of two: with kTile 16, part 21 gives 32.
          const int partEnd = std::min(to, (part | (kTile - 1)) + 1);
          bool asked = false;
          ForEachNonZero(served.data() + part, static_cast<size_t>(partEnd - part), [&](size_t i) {
            const int x = part + static_cast<int>(i);
            if (!asked) {
              asked = true;
              // Trusted is asked once per tile part, at its first served pixel; the callback
              // returns false only when it says no.
              if (!agreement.Trusted(rect.x0 + x, areaY)) return false;
            }
            // A pixel Fits rejects is skipped, but later pixels of the part are still tried.
            if (!agreement.Fits(rect.x0 + x, areaY)) return true;
            const size_t at = rowAt + static_cast<size_t>(x);
            uint8_t &count = observed[at];
            // Observations are kept kMostObservations per pixel, indexed by the pixel's place in
            // the whole rectangle; the count grows by one each time.
            observations[at * kMostObservations + count] = reader.ColourAt(rect.x0 + x, areaY);
            if (++count < kMostObservations) return true;
            // A full pixel asks nothing more of later sources or of the second pass.
            needMoved[at - bandAt] = needStill[at - bandAt] = 0;
            --wanting;
            dropped = true;
            return true;
          });
          part = partEnd;
        }
        if (!dropped) continue;
        // Both need vectors are zeroed together, so needMoved alone shows which pixels still want;
        // the row's bounds shrink inward past pixels that stopped wanting.
        const uint8_t *wants = needMoved.data() + static_cast<size_t>(row) * rectW;
        while (rowFirst < rowEnd && wants[rowFirst] == 0) ++rowFirst;
        while (rowEnd > rowFirst && wants[rowEnd - 1] == 0) --rowEnd;
      }
    }
  }
}

// Repaints the chosen pixels of `rect` (mask rows rect.width() bytes wide) part by part, each part
// a kRefillPart square trimmed to its chosen pixels, in row-major order. Returns true when some
// part lies within kFillRadius of another, so that one part's fill can read pixels another part
// repaints.
bool RefillInParts(RgbImage &image, const WorkRectangle &rect, const std::vector<uint8_t> &refill) {
  const int rectW = rect.width(), rectH = rect.height();
  // Each part's chosen pixels' bounds, in the rectangle's coordinates.
  std::vector<WorkRectangle> boxes;
  for (int partY = 0; partY < rectH; partY += kRefillPart) {
    for (int partX = 0; partX < rectW; partX += kRefillPart) {
      const int endX = std::min(rectW, partX + kRefillPart);
      const int endY = std::min(rectH, partY + kRefillPart);
      // Starts inverted (x0 at the part's end, x1 at its start), so it stays empty until a chosen
      // pixel is found; parts with none are dropped.
      WorkRectangle box{endX, endY, partX, partY};
      for (int y = partY; y < endY; ++y) {
        for (int x = partX; x < endX; ++x) {
          if (refill[static_cast<size_t>(y) * rectW + x] == 0) continue;
          box = WorkRectangle{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1),
                              std::max(box.y1, y + 1)};
        }
      }
      // Box coordinates are relative to the rectangle, converted when filling.
      if (!box.empty()) boxes.push_back(box);
    }
  }
  bool readsAnother = false;
  for (const WorkRectangle &box : boxes) {
    for (const WorkRectangle &other : boxes) {
      // Two boxes clash when one, grown by kFillRadius on every side, overlaps the other; every
      // ordered pair is tested, so one clash anywhere sets the result.
      readsAnother |= &other != &box && other.x0 < box.x1 + kFillRadius &&
                      box.x0 - kFillRadius < other.x1 && other.y0 < box.y1 + kFillRadius &&
                      box.y0 - kFillRadius < other.y1;
    }
    // Each part gets its own repaint mask, laid out over the box as FillFromSurroundings expects.
    std::vector<uint8_t> chosen(static_cast<size_t>(box.area()));
    for (int y = box.y0; y < box.y1; ++y) {
      std::copy_n(refill.data() + static_cast<size_t>(y) * rectW + box.x0, box.width(),
                  chosen.data() + static_cast<size_t>(y - box.y0) * box.width());
    }
    // The default kFull detail is used; parts filled earlier are already repainted in `image` when
    // later parts read their surroundings.
    FillFromSurroundings(
        image,
        WorkRectangle{rect.x0 + box.x0, rect.y0 + box.y0, rect.x0 + box.x1, rect.y0 + box.y1},
        chosen);
  }
  // A false result means no part could read another's repainted pixels.
  return readsAnother;
}

}  // namespace pelloran::temporal
