// Detection: a non-black pixel whose down-right diagonal repeats it and then
// reaches black within 13 steps is text; a one-step run also marks its shadow.
//
// Fast path: the rows of a band are visited bottom to top. When P(1) repeats P(0), the
// run from P(0) is the run from P(1) one step longer, so P(0) can only be marked when
// P(1), a pixel of the row below that is already done, is black or marked; only then is
// the run walked to see whether it still ends within 13 steps. Away from text neither
// holds for any pixel of a group of eight, which is then settled by looking at P(1) and
// its mark alone. The band's bottom row has no marked row below yet and walks its runs.
#include <bit>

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
  return constants;
}

namespace {

struct MarkContext {
  const PIXEL_YC *edit;
  PIXEL_YC *mask;
  int64_t stride;
  const FrameConstants &constants;
  WorkRect rect;
};

// Where a row stands in its band.
struct RowPlan {
  int32_t row;
  // The row below is in this band and already marked, so P(1)'s marks can be trusted.
  bool belowMarked;
  // ... and it holds no mark at all.
  bool belowUnmarked;
  // The band's top row, below the rectangle's top: the row above it was marked with the
  // band above, before this row was written, so its shadow marks are taken here.
  bool takesShadowsFromAbove;
};

bool IsMark(const PIXEL_YC &maskPixel) {
  return maskPixel.y == kMarkValue.y && maskPixel.cb == kMarkValue.cb &&
         maskPixel.cr == kMarkValue.cr;
}

// The walk from `start`, from step `firstStep` on, every earlier step having repeated
// P(0): true when it reaches black within 13 steps and inside the buffer.
bool RunEndsInBlack(const MarkContext &c, int64_t start, int firstStep) {
  const PIXEL_YC *origin = c.edit + start;
  for (int n = firstStep; n <= kMaxRunLength; ++n) {
    const int64_t offset = c.constants.diagonalOffset[n];
    if (start + offset >= c.constants.capacity) return false;
    if (IsBlack(origin[offset])) return true;
    if (!IsSamePixel(origin, offset)) return false;
  }
  return false;
}

// Returns whether the pixel is marked.
bool MarkPixel(const MarkContext &c, const RowPlan &plan, int64_t rowBase, int32_t column) {
  const int64_t start = rowBase + column;
  const int64_t step = c.constants.diagonalStep;
  const PIXEL_YC *origin = c.edit + start;
  bool marked;
  if (IsBlack(*origin)) {
    marked = plan.takesShadowsFromAbove && column > c.rect.x0 && !IsBlack(origin[-step]);
  } else if (IsBlack(origin[step])) {
    // P(1) lies inside the frame because x1 <= w - 1 and y1 <= h - 1.
    marked = true;
    c.mask[start + step] = kMarkValue;
  } else if (!IsSamePixel(origin, step)) {
    marked = false;
  } else if (plan.belowMarked && column + 1 < c.rect.x1 && !IsMark(c.mask[start + step])) {
    marked = false;
  } else {
    marked = RunEndsInBlack(c, start, 2);
  }
  c.mask[start] = marked ? kMarkValue : kUnmarkedValue;
  return marked;
}

#if defined(PELLORAN_HAVE_SSE2)

PixelGroup Or(const PixelGroup &a, const PixelGroup &b) {
  return PixelGroup{{_mm_or_si128(a.part[0], b.part[0]), _mm_or_si128(a.part[1], b.part[1]),
                     _mm_or_si128(a.part[2], b.part[2])}};
}

// The pixels of `alive` (whose P(1) repeats P(0)) whose run ends in black.
uint32_t WalkRuns(const MarkContext &c, int64_t start, const PixelGroup &here, uint32_t alive) {
  uint32_t marked = 0;
  for (int n = 2; n <= kMaxRunLength && alive != 0; ++n) {
    const int64_t offset = c.constants.diagonalOffset[n];
    if (start + offset + kGroupPixels > c.constants.capacity) {
      // Part of the group's P(n) lies beyond the buffer: go on pixel by pixel.
      for (; alive != 0; alive &= alive - 1) {
        const int pixel = std::countr_zero(alive) / 3;
        if (RunEndsInBlack(c, start + pixel, n)) marked |= 1u << (3 * pixel);
      }
      break;
    }
    const PixelGroup next = LoadGroup(c.edit + start + offset);
    marked |= alive & BlackPixels(next);
    alive &= SamePixels(here, next);
  }
  return marked;
}

// Eight pixels whose P(1) all lie in the rectangle's columns. Returns whether any is marked.
bool MarkGroup(const MarkContext &c, const RowPlan &plan, int64_t start, bool firstInRow) {
  const int64_t step = c.constants.diagonalStep;
  const PIXEL_YC *origin = c.edit + start;
  const PixelGroup below = LoadGroup(origin + step);
  if (plan.belowMarked && !plan.takesShadowsFromAbove) {
    __m128i blackOrMarked = ZeroYLanes(below);
    if (!plan.belowUnmarked) {
      blackOrMarked = _mm_or_si128(blackOrMarked, OrParts(LoadGroup(c.mask + start + step)));
    }
    if (IsZero(blackOrMarked)) {
      StoreGroup(c.mask + start, MarksFor(0));
      return false;
    }
  }

  const PixelGroup here = LoadGroup(origin);
  const uint32_t same = SamePixels(here, below);
  const uint32_t belowBlack = BlackPixels(below);

  uint32_t marked = 0;
  if ((same | belowBlack) != 0 || plan.takesShadowsFromAbove) {
    const uint32_t hereBlack = BlackPixels(here);
    const uint32_t oneStep = belowBlack & ~hereBlack;
    if (oneStep != 0) {
      PIXEL_YC *shadows = c.mask + start + step;
      StoreGroup(shadows, Or(LoadGroup(shadows), MarksFor(oneStep)));
      marked = oneStep;
    }
    // A repeated P(1) is not black, so neither is P(0).
    uint32_t runs = same & ~belowBlack;
    if (runs != 0 && plan.belowMarked) runs &= NonzeroYPixels(LoadGroup(c.mask + start + step));
    if (runs != 0) marked |= WalkRuns(c, start, here, runs);
    if (plan.takesShadowsFromAbove) {
      uint32_t shadows = hereBlack & ~BlackPixels(LoadGroup(origin - step));
      if (firstInRow) shadows &= ~1u;  // its up-left neighbour lies left of the rectangle
      marked |= shadows;
    }
  }
  StoreGroup(c.mask + start, MarksFor(marked));
  return marked != 0;
}

#endif  // PELLORAN_HAVE_SSE2

// Returns whether any pixel of the row is marked.
bool MarkRow(const MarkContext &c, const RowPlan &plan) {
  const int64_t rowBase = static_cast<int64_t>(plan.row) * c.stride;
  int32_t column = c.rect.x0;
  bool anyMarked = false;
#if defined(PELLORAN_HAVE_SSE2)
  // The row above is next, going up: its frame pixels are read as P(1) and its mask
  // pixels written, neither of which the hardware prefetcher sees coming.
  const int64_t rowAbove = rowBase - c.stride;
  for (; column + kGroupPixels < c.rect.x1; column += kGroupPixels) {
    _mm_prefetch(reinterpret_cast<const char *>(c.edit + rowAbove + column), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(c.mask + rowAbove + column), _MM_HINT_T0);
    anyMarked |= MarkGroup(c, plan, rowBase + column, column == c.rect.x0);
  }
#endif
  for (; column < c.rect.x1; ++column) anyMarked |= MarkPixel(c, plan, rowBase, column);
  return anyMarked;
}

}  // namespace

RowRange MarkTextPixels(const FILTER_PROC_INFO &fpi, const WorkRect &rect,
                        const FrameConstants &constants, RowRange band) {
  RowRange marked{band.end, band.begin};
  if (IsEmpty(rect)) return marked;
  const MarkContext c{fpi.ycp_edit, fpi.ycp_temp, fpi.max_w, constants, rect};
  bool belowAnyMarked = true;
  for (int32_t row = band.end - 1; row >= band.begin; --row) {
    const bool belowMarked = row + 1 < band.end;
    belowAnyMarked = MarkRow(c, RowPlan{row, belowMarked, belowMarked && !belowAnyMarked,
                                        row == band.begin && row > rect.y0});
    if (belowAnyMarked) {
      // A marked row may also have cast shadow marks on the row below.
      marked.begin = row;
      if (marked.end < row + 2) marked.end = row + 2;
    }
  }
  return marked;
}

}  // namespace pelloran
