// The temporal stage's inner loops against plain versions of them, on random
// inputs: each must give the same result bit for bit.
#include "cli/temporal/temporal_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "cli/tests/each_vector_code.h"
#include "gtest/gtest.h"

namespace pelloran::temporal {
namespace {

// `mask` (w x h) grown by `reach` pixels each way, as a square.
std::vector<uint8_t> PlainGrow(const std::vector<uint8_t> &mask, int w, int h, int reach) {
  // Each output pixel becomes 1 when any set mask pixel lies in the (2*reach+1)-wide square around
  // it, clipped to the w x h image. For example, with reach 1 a single mark at (5,5) sets the 3x3
  // block from (4,4) to (6,6).
  std::vector<uint8_t> grown(mask.size(), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          const int nx = x + dx, ny = y + dy;
          // Neighbours outside the image are skipped rather than wrapped, so a mark on the left
          // edge does not leak into the previous row's right end.
          if (nx >= 0 && ny >= 0 && nx < w && ny < h && mask[static_cast<size_t>(ny) * w + nx]) {
            grown[static_cast<size_t>(y) * w + x] = 1;
          }
        }
      }
    }
  }
  return grown;
}

// Builds the whole w x h area, copies the marks into it at the rectangle's place, grows them three
// ways, and derives both outputs from those three grown masks.
void PlainMarkReach(const std::vector<uint8_t> &marked, const WorkRectangle &rect, int w, int h,
                    std::vector<uint8_t> &bare, std::vector<uint8_t> &repaint) {
  std::vector<uint8_t> area(static_cast<size_t>(w) * h, 0);
  // Marks whose count differs from the rectangle's area are ignored, leaving the area empty; the
  // last check of MarkReachMatchesGrowingTheMarks relies on this.
  if (marked.size() == static_cast<size_t>(rect.area())) {
    for (int y = 0; y < rect.height(); ++y) {
      for (int x = 0; x < rect.width(); ++x) {
        area[static_cast<size_t>(rect.y0 + y) * w + rect.x0 + x] =
            marked[static_cast<size_t>(y) * rect.width() + x];
      }
    }
  }
  // The three growths are independent: each flag in `bare` depends only on its own reach.
  const std::vector<uint8_t> haloed = PlainGrow(area, w, h, kHaloReach);
  const std::vector<uint8_t> apart = PlainGrow(area, w, h, kApartReach);
  const std::vector<uint8_t> ringing = PlainGrow(area, w, h, kClearReach);
  bare.assign(area.size(), 0);
  for (size_t at = 0; at < area.size(); ++at) {
    // A pixel that no growth reaches keeps kBare | kApart | kClear; each growth that reaches it
    // clears its own flag.
    bare[at] = static_cast<uint8_t>((haloed[at] ? 0 : kBare) | (apart[at] ? 0 : kApart) |
                                    (ringing[at] ? 0 : kClear));
  }
  // `repaint` covers only the rectangle, row by row at the rectangle's width, and holds haloed +
  // apart, so 0, 1 or 2; PlainObserve treats 2 differently from 1.
  repaint.assign(static_cast<size_t>(rect.area()), 0);
  for (int y = 0; y < rect.height(); ++y) {
    for (int x = 0; x < rect.width(); ++x) {
      const size_t at = static_cast<size_t>(rect.y0 + y) * w + rect.x0 + x;
      repaint[static_cast<size_t>(y) * rect.width() + x] =
          static_cast<uint8_t>(haloed[at] + apart[at]);
    }
  }
}

// Samples from the first pixel of the later plane that the shift keeps.
Cost PlainShiftCost(const Plane &earlier, const Plane &later, int dx, int dy, int step) {
  int64_t sum = 0, count = 0;
  // The bounds keep both indices inside their planes. For example, with dy = -3 and both heights
  // 51, y runs from 3 to 50, so earlier rows 0..47 are read. The step counts from that first kept
  // pixel, not from row or column 0.
  for (int y = std::max(0, -dy); y < std::min(later.h, earlier.h - dy); y += step) {
    for (int x = std::max(0, -dx); x < std::min(later.w, earlier.w - dx); x += step) {
      const size_t l = static_cast<size_t>(y) * later.w + x;
      const size_t e = static_cast<size_t>(y + dy) * earlier.w + x + dx;
      // A pair counts only when kClear is set in both planes' bare flags.
      if ((later.bare[l] & earlier.bare[e] & kClear) == 0) continue;
      sum += std::abs(later.luma[l] - earlier.luma[e]);
      ++count;
    }
  }
  Cost cost;
  cost.count = count;
  // With no counted pair, `mean` keeps Cost's default. The test compares means exactly, so the
  // integer sum and the single division must match the vectorised code.
  if (count > 0) cost.mean = static_cast<double>(sum) / static_cast<double>(count);
  return cost;
}

// Agreement measured tile by tile over its neighbourhood, nothing shared.
class PlainAgreement {
 public:
  // Tiles are counted with a rounded-up division, so a partial tile at the right or bottom edge
  // has its own entry; every entry starts at -1, meaning not yet measured.
  PlainAgreement(const Plane &target, const Reader &source, const WorkRectangle &rect)
      : target_(target), source_(source), rect_(rect) {
    tilesX_ = (rect.width() + kTile - 1) / kTile;
    const int tilesY = (rect.height() + kTile - 1) / kTile;
    state_.assign(static_cast<size_t>(tilesX_) * tilesY, -1);
  }

  // The pixel's tile is taken relative to the rectangle's corner. The first ask measures the tile
  // and caches 1 or 0, so later asks, in any order, give the same answer. (x, y) must lie inside
  // the rectangle, or the index leaves `state_`.
  bool Trusted(int x, int y) {
    const int tile = ((y - rect_.y0) / kTile) * tilesX_ + (x - rect_.x0) / kTile;
    int8_t &state = state_[static_cast<size_t>(tile)];
    if (state < 0) state = Measure(tile) ? 1 : 0;
    return state == 1;
  }

 private:
  bool Measure(int tile) const {
    // Absolute top-left pixel of the tile.
    const int tileX = rect_.x0 + (tile % tilesX_) * kTile;
    const int tileY = rect_.y0 + (tile / tilesX_) * kTile;
    // The window around the tile widens from kTileApron to 2*apron + kTile, and so on, while the
    // apron stays within 4*kTile; each window is clipped to the target plane. The first window
    // with at least 12 counted samples decides; if none reaches 12, the tile is refused.
    for (int apron = kTileApron; apron <= 4 * kTile; apron = apron * 2 + kTile) {
      const int x0 = std::max(0, tileX - apron), y0 = std::max(0, tileY - apron);
      const int x1 = std::min(target_.w, tileX + kTile + apron);
      const int y1 = std::min(target_.h, tileY + kTile + apron);
      // Wider windows sample every second step, which thins the work as the window grows.
      const int step = apron > kTileApron ? 2 * kSampleStep : kSampleStep;
      int64_t sum = 0, count = 0;
      for (int y = y0; y < y1; y += step) {
        // Each sampled row starts (y/step) % step columns in, counted from absolute y. The start
        // therefore cycles row by row: with step 2, rows alternate between x0 and x0+1.
        for (int x = x0 + (y / step) % step; x < x1; x += step) {
          const size_t at = static_cast<size_t>(y) * target_.w + x;
          // Only pixels clear in the target and reported clear by the source are compared.
          if ((target_.bare[at] & kClear) == 0 || !source_.Bare(x, y, kClear)) continue;
          // The target's luma is multiplied by 256 to match the scale of the source's Luma value
          // in this difference.
          sum += std::abs(target_.luma[at] * 256 - source_.Luma(x, y));
          ++count;
        }
      }
      // This holds when the mean absolute difference is at most 6 levels. For example, 20 samples
      // with a scaled sum of 30000 give 117.2 <= 120, so the tile is trusted.
      if (count >= 12) return static_cast<double>(sum) / 256.0 <= 6.0 * static_cast<double>(count);
    }
    return false;
  }

  const Plane &target_;
  const Reader &source_;
  WorkRectangle rect_;
  int tilesX_ = 0;
  // One entry per tile: -1 not yet asked, 0 refused, 1 trusted.
  std::vector<int8_t> state_;
};

// Whether `source` fits the target's bare pixels around (x, y), window by
// window, each counted pixel by pixel: squares of cells of kNearCell pixels
// (aligned on `rect`'s corner) around the pixel's cell.
bool PlainFits(const Plane &target, const Reader &source, const WorkRectangle &rect, int x, int y) {
  // Snaps to the start of the pixel's cell, counted from the rectangle's corner. For example, with
  // a cell size of 4 and rect.x0 = 3, x = 10 gives 3 + 7/4*4 = 7.
  const int cellX = rect.x0 + (x - rect.x0) / kNearCell * kNearCell;
  const int cellY = rect.y0 + (y - rect.y0) / kNearCell * kNearCell;
  // The window is (2*reach+1) cells on a side, from reach 1 up to kNearReach. Any window that
  // rejects ends the check. If every window passes, including windows with too few comparisons,
  // the answer is true.
  for (int reach = 1; reach <= kNearReach; ++reach) {
    int compared = 0, far = 0;
    // Each cell's first pixel.
    for (int ny = cellY - reach * kNearCell; ny < cellY + (reach + 1) * kNearCell;
         ny += kNearCell) {
      for (int nx = cellX - reach * kNearCell; nx < cellX + (reach + 1) * kNearCell;
           nx += kNearCell) {
        // Cells beyond the target plane are skipped; cells outside the rectangle but inside the
        // plane still count.
        if (nx < 0 || ny < 0 || nx >= target.w || ny >= target.h) continue;
        const size_t at = static_cast<size_t>(ny) * target.w + nx;
        if ((target.bare[at] & kBare) == 0 || !source.Bare(nx, ny, kBare)) continue;
        ++compared;
        // A cell counts as far when it differs by more than kFarLevels, on the 256-times scale.
        far += std::abs(target.luma[at] * 256 - source.Luma(nx, ny)) > kFarLevels * 256;
      }
    }
    // Rejects when more than a quarter differ. For example, 20 compared with 6 far gives 24 > 20,
    // so the window rejects; with 5 far it gives 20, so the check goes on.
    if (compared >= kNearFewest && 4 * far > compared) return false;
  }
  return true;
}

// Each source in turn over a list of the pixels still wanting observations.
void PlainObserve(const Plane &target, const std::vector<uint8_t> &repaint,
                  const WorkRectangle &rect, int y0, int y1, const std::vector<Source> &sources,
                  Colour *observations, uint8_t *observed) {
  const int rectW = rect.width();
  // Pass 0 asks kApart everywhere. Pass 1 relaxes holes to kBare for every source, and ring pixels
  // to kBare only for moved sources.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<int32_t> wanting;
    // Rows y0..y1 are rows of the rectangle. Pass 1 leaves out pixels that pass 0 already gave any
    // observation.
    for (size_t at = static_cast<size_t>(y0) * rectW; at < static_cast<size_t>(y1) * rectW; ++at) {
      if (repaint[at] != 0 && observed[at] == 0) wanting.push_back(static_cast<int32_t>(at));
    }
    for (const Source &source : sources) {
      // A fresh PlainAgreement for each source in each pass, so tile trust is measured per source
      // and shares nothing.
      const Reader reader(source);
      PlainAgreement agreement(target, reader, rect);
      const Offset &offset = source.offset;
      // Any fractional part counts as a move, even with whole shifts of zero.
      const bool moved = offset.dx != 0 || offset.dy != 0 || offset.fx != 0 || offset.fy != 0;
      const uint8_t ringNeeds = moved && pass == 1 ? kBare : kApart;
      const uint8_t holeNeeds = pass == 1 ? kBare : kApart;
      size_t kept = 0;
      for (const int32_t at : wanting) {
        const int areaX = rect.x0 + at % rectW, areaY = rect.y0 + at / rectW;
        // Repaint level 2 uses the hole rule; level 1 uses the ring rule.
        const uint8_t needed = repaint[static_cast<size_t>(at)] == 2 ? holeNeeds : ringNeeds;
        // The && stops early, so only some tiles get measured, but each tile's answer does not
        // depend on when it is asked.
        if (reader.Bare(areaX, areaY, needed) && agreement.Trusted(areaX, areaY) &&
            PlainFits(target, reader, rect, areaX, areaY)) {
          // observed[at] is both the pixel's count and the index of its next free slot among
          // kMostObservations.
          uint8_t &count = observed[static_cast<size_t>(at)];
          observations[static_cast<size_t>(at) * kMostObservations + count] =
              reader.ColourAt(areaX, areaY);
          // A pixel that reaches kMostObservations drops out of `wanting`, so later sources never
          // see it; any other pixel is written back in place.
          if (++count == kMostObservations) continue;
        }
        wanting[kept++] = at;
      }
      // The in-place compaction keeps the list's order, so sources meet pixels in the same order
      // each time.
      wanting.resize(kept);
    }
  }
}

// Each pixel starts a stroke with a chance of `density` percent, so density 0 leaves no marks.
std::vector<uint8_t> RandomMarks(std::mt19937 &random, const WorkRectangle &rect, int density) {
  std::vector<uint8_t> marks(static_cast<size_t>(rect.area()), 0);
  std::uniform_int_distribution<int> percent(0, 99);
  // Strokes a few pixels long, as glyphs leave them.
  for (size_t at = 0; at < marks.size(); ++at) {
    if (percent(random) >= density) continue;
    // Strokes are 1 to 5 pixels long, either across or down, clipped at the rectangle's right and
    // bottom; they may overlap.
    const int length = 1 + percent(random) % 5;
    const bool across = percent(random) < 50;
    const int x = static_cast<int>(at % static_cast<size_t>(rect.width()));
    const int y = static_cast<int>(at / static_cast<size_t>(rect.width()));
    for (int i = 0; i < length; ++i) {
      const int mx = across ? x + i : x, my = across ? y : y + i;
      if (mx < rect.width() && my < rect.height()) {
        marks[static_cast<size_t>(my) * rect.width() + mx] = 1;
      }
    }
  }
  return marks;
}

TEST(TemporalParts, MarkReachMatchesGrowingTheMarks) {
  // A fixed seed makes any failing case repeat.
  std::mt19937 random(7);
  // Rectangles inside the area, on its edges and against its corners.
  const WorkRectangle rects[] = {{10, 9, 50, 40}, {0, 0, 31, 17},   {3, 5, 60, 48},
                                 {1, 2, 2, 3},    {20, 30, 60, 48}, {0, 0, 60, 48}};
  for (const WorkRectangle &rect : rects) {
    for (const int density : {0, 1, 4, 15, 60}) {
      const std::vector<uint8_t> marks = RandomMarks(random, rect, density);
      std::vector<uint8_t> bare, repaint, plainBare, plainRepaint;
      MarkReach(marks, rect, 60, 48, bare, repaint);
      PlainMarkReach(marks, rect, 60, 48, plainBare, plainRepaint);
      EXPECT_EQ(bare, plainBare) << "rect x0 " << rect.x0 << " density " << density;
      EXPECT_EQ(repaint, plainRepaint) << "rect x0 " << rect.x0 << " density " << density;
    }
  }
  // Marks of another size than the rectangle's count as none.
  std::vector<uint8_t> bare, repaint;
  // Five marks against an 8x8 rectangle (64 entries) count as none, so all 400 area pixels keep
  // every flag.
  MarkReach(std::vector<uint8_t>(5, 1), WorkRectangle{2, 2, 10, 10}, 20, 20, bare, repaint);
  EXPECT_EQ(bare, std::vector<uint8_t>(400, kBare | kApart | kClear));
  EXPECT_EQ(repaint, std::vector<uint8_t>(64, 0));
}

// A plane of a smooth random scene seen at `shiftX` with `noise` levels of
// noise, its bareness from random marks in `rect`.
Plane ScenePlane(std::mt19937 &random, int w, int h, double shiftX, double shiftY, int noise,
                 const WorkRectangle &rect, int density) {
  // Plane pixel x shows the scene at x + shiftX. Before noise, values stay within 128 ± 90.
  Plane plane;
  plane.w = w;
  plane.h = h;
  plane.luma.resize(static_cast<size_t>(w) * h);
  std::uniform_int_distribution<int> jitter(-noise, noise);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double sx = x + shiftX, sy = y + shiftY;
      const double value = 128 + 60 * std::sin(sx * 0.21) * std::cos(sy * 0.17) +
                           30 * std::sin(sx * 0.05 + sy * 0.09);
      // The value is rounded, jittered, then clamped. For example, 217.6 rounds to 218, and a
      // jitter of +3 gives 221.
      plane.luma[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
          std::clamp(static_cast<int>(std::lround(value)) + jitter(random), 0, 255));
    }
  }
  std::vector<uint8_t> repaint;
  // The marks are drawn after the luma noise from the same generator, so the draw order fixes the
  // results; repaint is not kept.
  MarkReach(RandomMarks(random, rect, density), rect, w, h, plane.bare, repaint);
  return plane;
}

TEST(TemporalParts, ShiftCostMatchesThePlainSum) {
  const EachVectorCode each;
  // The generator is reseeded for each vector code, so every code sees the same planes and shifts.
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    SCOPED_TRACE(static_cast<int>(code));
    std::mt19937 random(11);
    const WorkRectangle rect{12, 10, 70, 40};
    const Plane earlier = ScenePlane(random, 83, 51, 0, 0, 3, rect, 8);
    const Plane later = ScenePlane(random, 83, 51, 2.5, -1, 3, rect, 8);
    std::uniform_int_distribution<int> shift(-30, 30);
    for (int trial = 0; trial < 200; ++trial) {
      // The vertical range is halved by truncating division, to -15..15.
      const int dx = shift(random), dy = shift(random) / 2;
      for (const int step : {1, 2, 3}) {
        const Cost cost = ShiftCost(earlier, later, dx, dy, step);
        const Cost plain = PlainShiftCost(earlier, later, dx, dy, step);
        EXPECT_EQ(cost.count, plain.count) << dx << "," << dy << " step " << step;
        // The means are compared exactly, not within a tolerance.
        EXPECT_EQ(cost.mean, plain.mean) << dx << "," << dy << " step " << step;
      }
    }
    // Shifts that leave no overlap.
    EXPECT_EQ(ShiftCost(earlier, later, 90, 0, 2).count, 0);
    // With dy = -60, y starts at 60, beyond the height of 51.
    EXPECT_EQ(ShiftCost(earlier, later, 0, -60, 1).count, 0);
  }
}

TEST(TemporalParts, AgreementMatchesMeasuringEachTileAlone) {
  const EachVectorCode each;
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    SCOPED_TRACE(static_cast<int>(code));
    std::mt19937 random(9);
    constexpr int kW = 120, kH = 90;
    // Inside, against the top-left corner, at odd places, against the
    // bottom-right corner.
    const WorkRectangle rects[] = {
        {40, 34, 88, 66}, {0, 0, 50, 40}, {5, 9, 77, 71}, {31, 27, 120, 90}};
    std::uniform_real_distribution<double> shift(-10, 10);
    std::uniform_int_distribution<int> pick(0, 99);
    int64_t trusted = 0, refused = 0;
    for (const WorkRectangle &rect : rects) {
      for (const int density : {3, 12, 40}) {
        const Plane target = ScenePlane(random, kW, kH, 0, 0, 2, rect, density);
        for (int trial = 0; trial < 16; ++trial) {
          // Whole shifts; half the time a fraction of up to about ±0.48 is added.
          double dx = std::round(shift(random)), dy = std::round(shift(random));
          if (pick(random) < 50) dx += shift(random) / 21;
          if (pick(random) < 50) dy += shift(random) / 21;
          // Noise around what the agreement allows, so that tiles fall either side.
          const Plane plane =
              ScenePlane(random, kW, kH, -dx, -dy, 6 + pick(random) % 10, rect, density);
          const RgbImage picture(kW, kH, 3);
          const Source source{&picture, &plane, MakeOffset(dx, dy)};
          const Reader reader(source);
          const int tileRows = (rect.height() + kTile - 1) / kTile;
          // On odd trials with more than one tile row, the agreement starts one tile row down, as
          // a later band would, and only rows from there on are asked.
          const int y0 = tileRows > 1 && trial % 2 == 1 ? kTile : 0;
          Agreement agreement(target, rect, y0, rect.height());
          // Start binds the reader before any Trusted call.
          agreement.Start(reader);
          PlainAgreement plain(target, reader, rect);
          // Tiles asked in a random order, some twice.
          std::vector<std::pair<int, int>> pixels;
          for (int y = y0; y < rect.height(); y += 5) {
            for (int x = 0; x < rect.width(); x += 5) pixels.emplace_back(x, y);
          }
          // The order is shuffled, so the tiles are filled in a different order from the plain
          // version's first asks.
          std::shuffle(pixels.begin(), pixels.end(), random);
          for (const auto &[x, y] : pixels) {
            const bool agrees = agreement.Trusted(rect.x0 + x, rect.y0 + y);
            ASSERT_EQ(agrees, plain.Trusted(rect.x0 + x, rect.y0 + y))
                << "rect " << rect.x0 << "," << rect.y0 << " pixel " << x << "," << y << " offset "
                << dx << "," << dy;
            (agrees ? trusted : refused) += 1;
          }
        }
      }
    }
    // Each answer must exceed a quarter of the other, so the noise range really lands on both
    // sides of the threshold.
    EXPECT_GT(trusted, refused / 4);
    EXPECT_GT(refused, trusted / 4);
  }
}

// Sources taken up in turn and again, as Observe's two rounds take them:
// each source's answers stay its own.
TEST(TemporalParts, AgreementResumedAnswersForEachSourceAsAlone) {
  std::mt19937 random(13);
  constexpr int kW = 110, kH = 80;
  const WorkRectangle rects[] = {{30, 28, 90, 70}, {0, 0, 64, 48}, {7, 3, 101, 61}};
  std::uniform_real_distribution<double> shift(-9, 9);
  std::uniform_int_distribution<int> pick(0, 99);
  for (const WorkRectangle &rect : rects) {
    const Plane target = ScenePlane(random, kW, kH, 0, 0, 2, rect, 12);
    const RgbImage picture(kW, kH, 3);
    std::vector<Plane> planes;
    std::vector<Offset> offsets;
    for (int source = 0; source < 4; ++source) {
      // Odd sources get a 0.4 fractional shift across.
      const double dx = std::round(shift(random)) + (source % 2 == 1 ? 0.4 : 0);
      const double dy = std::round(shift(random));
      planes.push_back(ScenePlane(random, kW, kH, -dx, -dy, 6 + pick(random) % 10, rect, 12));
      offsets.push_back(MakeOffset(dx, dy));
    }
    std::vector<Reader> readers;
    std::vector<PlainAgreement> plain;
    for (size_t at = 0; at < planes.size(); ++at) {
      readers.emplace_back(Source{&picture, &planes[at], offsets[at]});
    }
    for (const Reader &reader : readers) plain.emplace_back(target, reader, rect);
    Agreement agreement(target, rect, 0, rect.height());
    // Each round asks about another part of the rectangle, then all of it.
    for (int round = 0; round < 3; ++round) {
      for (size_t at = 0; at < readers.size(); ++at) {
        // Each reader gets its own key, at + 1; each source's answers must match a fresh plain
        // agreement, however the sources interleave.
        agreement.Resume(readers[at], at + 1);
        for (int y = 0; y < rect.height(); y += 3) {
          for (int x = 0; x < rect.width(); x += 3) {
            // Rounds 0 and 1 ask the two halves of a tile checkerboard, shifted by the source
            // index; round 2 asks everything.
            if (round < 2 && (x / kTile + y / kTile + static_cast<int>(at)) % 2 != round) continue;
            ASSERT_EQ(agreement.Trusted(rect.x0 + x, rect.y0 + y),
                      plain[at].Trusted(rect.x0 + x, rect.y0 + y))
                << "rect " << rect.x0 << "," << rect.y0 << " source " << at << " round " << round;
          }
        }
      }
      // A fresh start in between forgets only its own.
      const size_t fresh = static_cast<size_t>(round) % readers.size();
      // After a Start on one reader, the next round must still match every source's plain answers.
      agreement.Start(readers[fresh]);
      ASSERT_EQ(agreement.Trusted(rect.x0, rect.y0), plain[fresh].Trusted(rect.x0, rect.y0));
    }
  }
}

TEST(TemporalParts, ObserveMatchesTakingEachPixelInTurn) {
  const EachVectorCode each;
  for (const VectorCode code : each.codes()) {
    UseVectorCode(code);
    SCOPED_TRACE(static_cast<int>(code));
    std::mt19937 random(5);
    constexpr int kW = 96, kH = 72;
    // Rectangles well inside, against the top-left corner, at odd places and
    // against the bottom-right corner: the last ones cut tile neighbourhoods.
    const WorkRectangle rects[] = {
        {20, 18, 76, 54}, {0, 0, 45, 33}, {3, 5, 70, 60}, {9, 7, 41, 40}, {30, 30, 96, 72}};
    std::uniform_real_distribution<double> shift(-12, 12);
    std::uniform_int_distribution<int> pick(0, 99);
    for (const WorkRectangle &rect : rects) {
      for (const int density : {2, 10, 30}) {
        const Plane target = ScenePlane(random, kW, kH, 0, 0, 2, rect, density);
        std::vector<uint8_t> repaint;
        std::vector<uint8_t> bare;
        const std::vector<uint8_t> marks = RandomMarks(random, rect, density);
        MarkReach(marks, rect, kW, kH, bare, repaint);
        std::vector<Plane> planes;
        std::vector<RgbImage> pictures;
        std::vector<Offset> offsets;
        for (int source = 0; source < 12; ++source) {
          // Whole shifts, fractions, none; sources noisy enough to disagree.
          double dx = std::round(shift(random)), dy = std::round(shift(random) / 2);
          if (pick(random) < 40) dx += shift(random) / 24;
          if (pick(random) < 30) dy += 0.5;
          if (pick(random) < 15) dx = dy = 0;
          // One source in five is noisy enough to fail the checks.
          const int noise = pick(random) < 20 ? 40 : 2;
          planes.push_back(ScenePlane(random, kW, kH, -dx, -dy, noise, rect, density));
          RgbImage picture(kW, kH, pick(random) < 50 ? 3 : 4);
          // Random even samples make each source's colours differ, so a wrong source choice shows
          // up in the observations.
          for (uint8_t &sample : picture.samples) sample = static_cast<uint8_t>(pick(random) * 2);
          pictures.push_back(std::move(picture));
          offsets.push_back(MakeOffset(dx, dy));
        }
        std::vector<Source> sources;
        for (size_t at = 0; at < planes.size(); ++at) {
          sources.push_back(Source{&pictures[at], &planes[at], offsets[at]});
        }
        const size_t pixels = static_cast<size_t>(rect.area());
        // Bands of whole tile rows, as the stage's threads take them.
        const int tileRows = (rect.height() + kTile - 1) / kTile;
        for (const int bands : {1, 2}) {
          // Only the first observed[at] slots of each pixel are compared; the others stay default.
          std::vector<Colour> observations(pixels * kMostObservations), plain(observations);
          std::vector<uint8_t> observed(pixels, 0), plainObserved(pixels, 0);
          for (int band = 0; band < std::min(bands, tileRows); ++band) {
            // The tile rows are split by integer division. For example, with 5 tile rows and 2
            // bands, band 0 covers tile rows 0..1 and band 1 covers rows 2..4, capped at the
            // rectangle's height.
            const int y0 = std::min(rect.height(), tileRows * band / bands * kTile);
            const int y1 = std::min(rect.height(), tileRows * (band + 1) / bands * kTile);
            Observe(target, repaint, rect, y0, y1, sources, observations.data(), observed.data());
            PlainObserve(target, repaint, rect, y0, y1, sources, plain.data(),
                         plainObserved.data());
          }
          ASSERT_EQ(observed, plainObserved) << "rect x0 " << rect.x0 << " density " << density;
          for (size_t at = 0; at < pixels; ++at) {
            for (int i = 0; i < observed[at]; ++i) {
              ASSERT_EQ(observations[at * kMostObservations + i], plain[at * kMostObservations + i])
                  << "pixel " << at;
            }
          }
          int64_t some = 0, none = 0;
          for (size_t at = 0; at < pixels; ++at) {
            if (repaint[at] == 0) continue;
            some += observed[at] > 0;
            none += observed[at] == 0;
          }
          // Both kinds of pixel, or the case shows little.
          EXPECT_GT(some, 0);
          // Only at higher densities must some repaint pixels end without any observation.
          if (density >= 10) {
            EXPECT_GT(none, 0);
          }
        }
      }
    }
  }
}

// Where RefillInParts says no part read another's pixels, what the chosen
// pixels held does not matter; chosen pixels in parts close to each other
// say otherwise.
TEST(RefillInParts, TellsWhenAPartReadsAnothersPixels) {
  std::mt19937 random(21);
  std::uniform_int_distribution<int> level(0, 255);
  int independent = 0, dependent = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    RgbImage image(3 * kRefillPart + 20, 2 * kRefillPart + 10, 3);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        // A gradient, wrapped into 0..255 by the cast, makes every pixel distinct.
        for (int c = 0; c < 3; ++c) image.row(y)[x * 3 + c] = static_cast<uint8_t>(40 + x + c * y);
      }
    }
    // The rectangle leaves a 6-pixel border across and a 4-pixel border down.
    const WorkRectangle rect{6, 4, image.width - 6, image.height - 4};
    std::vector<uint8_t> refill(static_cast<size_t>(rect.area()), 0);
    // A few short strokes, anywhere: some rounds keep them in parts far
    // apart, some put them near a part's edge.
    const int strokes = 1 + round % 4;
    for (int s = 0; s < strokes; ++s) {
      // The ranges keep each 3-wide, 2-tall stroke inside the rectangle.
      const int x0 = std::uniform_int_distribution<int>(0, rect.width() - 4)(random);
      const int y0 = std::uniform_int_distribution<int>(0, rect.height() - 3)(random);
      for (int y = y0; y < y0 + 2; ++y) {
        for (int x = x0; x < x0 + 3; ++x) refill[static_cast<size_t>(y) * rect.width() + x] = 1;
      }
    }
    // A copy with every chosen pixel set to random levels.
    RgbImage scrambled = image;
    for (int y = 0; y < rect.height(); ++y) {
      for (int x = 0; x < rect.width(); ++x) {
        if (refill[static_cast<size_t>(y) * rect.width() + x] == 0) continue;
        uint8_t *pixel = scrambled.row(rect.y0 + y) + (rect.x0 + x) * 3;
        for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>(level(random));
      }
    }
    const bool readsOne = RefillInParts(image, rect, refill);
    const bool readsOther = RefillInParts(scrambled, rect, refill);
    // Whether a part reads another's pixels must not depend on what the chosen pixels hold.
    ASSERT_EQ(readsOne, readsOther);
    if (readsOne) {
      ++dependent;
    } else {
      ++independent;
      // Compares the two images after the calls: when no part reads another's pixels, the chosen
      // pixels' old contents leave no trace in the result.
      ASSERT_EQ(image.samples, scrambled.samples);
    }
  }
  // Each outcome must occur in more than 5 of the 60 rounds.
  EXPECT_GT(independent, 5);
  EXPECT_GT(dependent, 5);
}

}  // namespace
}  // namespace pelloran::temporal
