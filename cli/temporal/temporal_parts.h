// The temporal stage's inner loops (cli/temporal/temporal_stage.h), apart
// from the stage so that tests can hold each against a plain version of it.
#ifndef PELLORAN_CLI_TEMPORAL_TEMPORAL_PARTS_H
#define PELLORAN_CLI_TEMPORAL_TEMPORAL_PARTS_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"

namespace pelloran::temporal {

// Bits of a plane's `bare` bytes. kBare: beyond a codec's halo around a mark
// (one ring of luma, one more of 4:2:0 chroma, one of block ringing), more
// than one pixel from the marks. kApart: beyond the reach of 4:2:0 chroma
// bleed, more than two. kClear: where no trace of the text's ringing is left,
// more than four.
inline constexpr uint8_t kBare = 1;
inline constexpr uint8_t kClear = 2;
inline constexpr uint8_t kApart = 4;
inline constexpr int kHaloReach = 1;
inline constexpr int kApartReach = 2;
inline constexpr int kClearReach = 4;

// Observations of a scene point combined at most.
inline constexpr int kMostObservations = 4;
// Parts of the rectangle judged on their own: whether a source agrees with
// the target is measured on the tile and this many pixels around it.
inline constexpr int kTile = 16;
inline constexpr int kTileApron = 8;
// Samples every second pixel of every second row.
inline constexpr int kSampleStep = 2;
// Each pixel a source serves must also fit the target's bare pixels right
// around it (each kNearCell square cell's first pixel standing for the
// cell), nearest first: those of the cell holding it
// and of the cells within one of it, then within two, then within
// kNearReach; each of these that compares at least kNearFewest pixels must
// find no more than a quarter of them over kFarLevels apart. The nearest
// must count on their own: farther ones would drown a narrow strip that
// disagrees.
inline constexpr int kNearCell = 2;
inline constexpr int kNearReach = 3;
inline constexpr int kNearFewest = 4;
// Levels of brightness beyond codec noise: a source pixel this far from the
// target's shows something else.
inline constexpr int kFarLevels = 24;

// Brightness and bareness of a frame's area, or of its 4 x 4 blocks.
struct Plane {
  int w = 0, h = 0;
  std::vector<uint8_t> luma;
  std::vector<uint8_t> bare;
};

// From the marks of `rect` (rect-sized, non-zero where marked), inside a
// w x h area: `bare` (w x h) the bits above by the Chebyshev distance to the
// nearest mark, and `repaint` (rect-sized) what the per-frame stage
// repainted: 2 within one pixel of a mark (wholly), 1 within two (in colour).
void MarkReach(const std::vector<uint8_t> &marked, const WorkRectangle &rect, int w, int h,
               std::vector<uint8_t> &bare, std::vector<uint8_t> &repaint);

struct Cost {
  double mean = std::numeric_limits<double>::infinity();
  int64_t count = 0;
};

// How far `later` at p lies from `earlier` at p + (dx, dy), over pixels clear
// in both, sampling every `step`-th pixel of every `step`-th row (1 or 2).
Cost ShiftCost(const Plane &earlier, const Plane &later, int dx, int dy, int step);

// Where a source frame's pixels lie relative to the target's: target p shows
// the scene point that the source shows at p + (dx, dy), read bilinearly.
struct Offset {
  int dx = 0, dy = 0;
  int fx = 0, fy = 0;  // fractions in 1/256
};

Offset MakeOffset(double dx, double dy);

using Colour = std::array<uint8_t, 3>;

// A source frame of the target's shot: its area as decoded, its plane and
// its offset from the target.
struct Source {
  const RgbImage *decoded = nullptr;
  const Plane *fine = nullptr;
  Offset offset;
};

// Reads a source bilinearly at target pixel (x, y) shifted by its offset.
class Reader {
 public:
  explicit Reader(const Source &source)
      : fine_(*source.fine), decoded_(*source.decoded), offset_(source.offset) {
    weights_ = {(256 - offset_.fx) * (256 - offset_.fy), offset_.fx * (256 - offset_.fy),
                (256 - offset_.fx) * offset_.fy, offset_.fx * offset_.fy};
    spanX_ = offset_.fx > 0 ? 1 : 0;
    spanY_ = offset_.fy > 0 ? 1 : 0;
  }

  const Offset &offset() const { return offset_; }
  const Plane &fine() const { return fine_; }
  // The weights of the pixels read, in 1/65536: the first, the one right of
  // it, below it, and below right.
  const std::array<int, 4> &weights() const { return weights_; }
  // Pixels read right of and below the first: 1 where the offset has a fraction.
  int spanX() const { return spanX_; }
  int spanY() const { return spanY_; }

  bool Inside(int x, int y) const {
    const int sx = x + offset_.dx, sy = y + offset_.dy;
    return sx >= 0 && sy >= 0 && sx + spanX_ < fine_.w && sy + spanY_ < fine_.h;
  }

  // Whether every pixel read has the bit `which`.
  bool Bare(int x, int y, uint8_t which) const {
    if (!Inside(x, y)) return false;
    const int w = fine_.w;
    const size_t at = static_cast<size_t>(y + offset_.dy) * w + (x + offset_.dx);
    const uint8_t *bare = fine_.bare.data();
    return (bare[at] & bare[at + spanX_] & bare[at + spanY_ * w] & bare[at + spanY_ * w + spanX_] &
            which) != 0;
  }

  // Brightness in 1/256 levels.
  int Luma(int x, int y) const {
    const int w = fine_.w;
    const size_t at = static_cast<size_t>(y + offset_.dy) * w + (x + offset_.dx);
    const uint8_t *luma = fine_.luma.data();
    return (weights_[0] * luma[at] + weights_[1] * luma[at + spanX_] +
            weights_[2] * luma[at + spanY_ * w] + weights_[3] * luma[at + spanY_ * w + spanX_]) >>
           8;
  }

  // The colour, rounded to whole levels.
  Colour ColourAt(int x, int y) const {
    const int channels = decoded_.channels;
    const uint8_t *top =
        decoded_.row(y + offset_.dy) + static_cast<size_t>(x + offset_.dx) * channels;
    const uint8_t *bottom =
        decoded_.row(y + offset_.dy + spanY_) + static_cast<size_t>(x + offset_.dx) * channels;
    Colour colour;
    if (spanX_ == 0 && spanY_ == 0) {
      // The weights are then 65536, 0, 0, 0: the pixel itself.
      std::copy_n(top, 3, colour.begin());
      return colour;
    }
    const int right = spanX_ * channels;
    for (int c = 0; c < 3; ++c) {
      const int32_t sum = weights_[0] * top[c] + weights_[1] * top[c + right] +
                          weights_[2] * bottom[c] + weights_[3] * bottom[c + right];
      colour[static_cast<size_t>(c)] = static_cast<uint8_t>((sum + 32768) >> 16);
    }
    return colour;
  }

 private:
  const Plane &fine_;
  const RgbImage &decoded_;
  Offset offset_;
  std::array<int, 4> weights_{};
  int spanX_ = 0, spanY_ = 0;
};

// Agreement's and ShiftCost's vector code (SSE2, AVX2) follows UseVectorCode.

// Whether a source, shifted, agrees with the target's clear pixels around
// each tile of rows y0 .. y1 - 1 of `rect` (whole tile rows), measured only
// when first asked: the mean difference over every second clear pixel of
// every second row of the tile and kTileApron pixels around it, or where
// that holds too few, of every fourth of a wider neighbourhood.
//
// And whether it fits the target right around a pixel: a tile's mean can
// agree while the pixels read lie across an edge that stands still on screen
// as the scene moves (a dim panel under the text), the tile's surroundings
// on the far side of it agreeing; near its text the target has no clear
// pixels, but bare ones still tell the panel from the scene.
class Agreement {
 public:
  Agreement(const Plane &target, const WorkRectangle &rect, int y0, int y1);

  // Forgets what was measured: the next questions are about `source`.
  void Start(const Reader &source) {
    Resume(source, 0);
    std::fill_n(verdicts_.begin(), tileCount_, kUnknown);
  }

  // The next questions are about `source`, which `slot` (from 1) stands for:
  // the tiles' verdicts on it from when the slot was last resumed still hold,
  // the same source with the same target giving the same answers.
  void Resume(const Reader &source, size_t slot) {
    source_ = &source;
    ++stamp_;
    verdictsAt_ = slot * tileCount_;
    if (verdicts_.size() < verdictsAt_ + tileCount_) {
      verdicts_.resize(verdictsAt_ + tileCount_, kUnknown);
    }
  }

  // For (x, y) in the area's coordinates.
  bool Trusted(int x, int y) {
    const int tile = ((y - rect_.y0 - firstRow_) / kTile) * tilesX_ + (x - rect_.x0) / kTile;
    uint8_t &verdict = verdicts_[verdictsAt_ + static_cast<size_t>(tile)];
    if (verdict == kUnknown) verdict = Measure(tile) ? kTrusted : kRefused;
    return verdict == kTrusted;
  }

  // For (x, y) in the area's coordinates, inside the band: whether the
  // source fits the target's bare pixels around it, as kNearCell's comment
  // says. Measured for the source last started or resumed.
  bool Fits(int x, int y) {
    // Made when first asked: the fill of what stays hidden asks only Trusted.
    if (near_.cells.empty()) near_.cells.resize(static_cast<size_t>(near_.across) * near_.down);
    const int cx = (x - near_.x0) / kNearCell, cy = (y - near_.y0) / kNearCell;
    NearCell &cell = near_.cells[static_cast<size_t>(cy) * near_.across + cx];
    if (cell.judged != stamp_) {
      cell.judged = stamp_;
      cell.fits = JudgeNear(cx, cy);
    }
    return cell.fits;
  }

 private:
  static constexpr size_t kRings = 2;
  static constexpr uint8_t kUnknown = 0, kRefused = 1, kTrusted = 2;
  struct Sum {
    uint32_t stamp = 0;
    int32_t sum = 0;
    int32_t count = 0;
  };
  // Cells of `size` pixels a side, sampled every `step`-th pixel, the first
  // with its corner at (x0, y0) in the area's coordinates.
  struct Cells {
    int size = 0, step = 0;
    int x0 = 0, y0 = 0;
    int across = 0;
    std::vector<Sum> sums;
  };

  struct NearCell {
    uint32_t summed = 0, judged = 0;  // the stamps the counts and the verdict hold for
    uint8_t compared = 0, far = 0;
    bool fits = true;
  };
  // Cells of kNearCell pixels a side over the band and kNearReach cells
  // around it, the first with its corner at (x0, y0) in the area's
  // coordinates.
  struct NearCells {
    int x0 = 0, y0 = 0;
    int across = 0, down = 0;
    std::vector<NearCell> cells;
  };

  bool Measure(int tile);
  // Whether the source lies over kFarLevels from the target at (x, y): -1
  // where either is not bare there, else 1 or 0.
  int FarApart(int x, int y) const;
  void SumNear(NearCell &cell, int nx, int ny);
  bool JudgeNear(int cx, int cy);
  // Sums cell (cx, cy), with its neighbour where the two are summed at once.
  void SumCell(Cells &cells, int cx, int cy);
  void SumStrip(Cells &cells, int cx, int cy);
  void SumOver(const WorkRectangle &around, int step, int64_t &sum, int64_t &count) const;

  const Plane &target_;
  const Reader *source_ = nullptr;
  WorkRectangle rect_;
  int firstRow_ = 0;  // the band's first row, in the rectangle
  int tilesX_ = 0;
  uint32_t stamp_ = 0;  // the cells' sums hold for the source of this stamp
  size_t tileCount_ = 0;
  // Each slot's verdicts on its tiles, one after the other; slot 0 is Start's.
  std::vector<uint8_t> verdicts_;
  size_t verdictsAt_ = 0;
  std::array<Cells, kRings> cells_;
  NearCells near_;
};

// Fills the chosen pixels of `refill` (one byte a pixel of `rect`, in
// `image`'s coordinates) from their surroundings part by part, each part
// around the chosen pixels of one kRefillPart square of the rectangle, so
// the work follows the few pixels left rather than the whole rectangle. A
// part's fill reads kFillRadius around it, where the pixels another part
// fills may still hold what they held before: returns true if any part
// reads another's, false when the result does not depend on what the
// chosen pixels held.
inline constexpr int kRefillPart = 64;
bool RefillInParts(RgbImage &image, const WorkRectangle &rect, const std::vector<uint8_t> &refill);

// Gathers for the pixels of rows y0 .. y1 - 1 of `rect` (rect coordinates;
// whole tile rows) the target repainted (`repaint`, rect-sized) up to
// kMostObservations colours from `sources`, nearest in time first: in a
// first pass from source pixels kApart, then for pixels that got none, from
// pixels kBare (kApart still for the ring of a still scene). A source pixel
// counts where every pixel read is bare so, the source agrees with the
// target's clear pixels around the pixel's tile and fits its bare pixels
// right around the pixel. `observations` holds
// kMostObservations colours a rect pixel, `observed` their number.
void Observe(const Plane &target, const std::vector<uint8_t> &repaint, const WorkRectangle &rect,
             int y0, int y1, const std::vector<Source> &sources, Colour *observations,
             uint8_t *observed);

}  // namespace pelloran::temporal

#endif  // PELLORAN_CLI_TEMPORAL_TEMPORAL_PARTS_H
