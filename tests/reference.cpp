/*
 * Computes the filter in its plainest form. It marks every non-black pixel whose diagonal run of
 * one colour ends in black, replaces each marked pixel with the mean of its neighbours, then draws
 * the preview if the check box asks for it. RunReference works on a copy and returns the mask, the
 * final pixels, the maxima and the call counts the host would see.
 */
#include "tests/reference.h"

#include <algorithm>
#include <cstdint>

namespace pelloran::test {

namespace {

struct Rect {
  int x0, y0, x1, y1;
};

// The rectangle is half-open, with its right and bottom ends capped at w - 1 and h - 1. For
// example, track {2, 2, 3, 2} on a 7 x 6 frame gives columns 2 to 4 and rows 2 to 3.
Rect WorkRectOf(const ReferenceInput &in) {
  return Rect{in.track[0], in.track[1], std::min(in.track[0] + in.track[2], in.w - 1),
              std::min(in.track[1] + in.track[3], in.h - 1)};
}

bool Black(const PIXEL_YC &p) { return p.y == 0 && p.cb == 0 && p.cr == 0; }
bool Same(const PIXEL_YC &a, const PIXEL_YC &b) {
  return a.y == b.y && a.cb == b.cb && a.cr == b.cr;
}
bool Mark(const PIXEL_YC &p) { return p.y == 4096 && p.cb == 0 && p.cr == 0; }

}  // namespace

std::vector<PIXEL_YC> ReferenceMarks(const ReferenceInput &in) {
  const int64_t capacity = static_cast<int64_t>(in.maxW) * in.maxH;
  const int64_t d = static_cast<int64_t>(in.maxW) + 1;
  std::vector<PIXEL_YC> mask(static_cast<size_t>(std::max<int64_t>(capacity, 0)),
                             PIXEL_YC{0, 0, 0});
  const Rect r = WorkRectOf(in);
  auto at = [&](int64_t i) { return in.edit.at(static_cast<size_t>(i)); };
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) {
      const int64_t b = static_cast<int64_t>(y) * in.maxW + x;
      if (Black(at(b))) continue;
      // Here the black shadow is marked together with the pixel.
      if (Black(at(b + d))) {
        mask.at(static_cast<size_t>(b)) = PIXEL_YC{4096, 0, 0};
        mask.at(static_cast<size_t>(b + d)) = PIXEL_YC{4096, 0, 0};
        continue;
      }
      // Otherwise the pixel alone is marked if, for some n, its next n - 1 diagonal pixels equal
      // it and the nth is black. The pixels along the run get their own marks when the loop
      // reaches them.
      for (int n = 2; n <= 13; ++n) {
        if (b + n * d >= capacity) continue;
        if (!Black(at(b + n * d))) continue;
        bool run = true;
        for (int k = 1; k < n; ++k) run = run && Same(at(b + k * d), at(b));
        if (run) mask.at(static_cast<size_t>(b)) = PIXEL_YC{4096, 0, 0};
      }
    }
  }
  return mask;
}

void ReferenceFill(ReferenceInput &in, const std::vector<PIXEL_YC> &mask) {
  const Rect r = WorkRectOf(in);
  const int64_t s = in.maxW;
  for (int y = r.y0; y < r.y1; ++y) {
    for (int x = r.x0; x < r.x1; ++x) {
      const int64_t b = static_cast<int64_t>(y) * s + x;
      if (!Mark(mask.at(static_cast<size_t>(b)))) continue;
      int sum[3] = {0, 0, 0};
      int count = 0;
      auto take = [&](int64_t i) {
        const PIXEL_YC &p = in.edit.at(static_cast<size_t>(i));
        sum[0] += p.y;
        sum[1] += p.cb;
        sum[2] += p.cr;
        ++count;
      };
      // The neighbours above and to the left always count, already filled if marked, since the
      // visit goes in raster order. Those below and right count only if unmarked, so the mean is
      // taken over 4 to 8 pixels.
      for (int64_t i : {b - s - 1, b - s, b - s + 1, b - 1}) take(i);
      for (int64_t i : {b + 1, b + s - 1, b + s, b + s + 1}) {
        if (!Mark(mask.at(static_cast<size_t>(i)))) take(i);
      }
      PIXEL_YC &p = in.edit.at(static_cast<size_t>(b));
      // The division truncates toward zero: a sum of -7 over 2 gives -3.
      p.y = static_cast<short>(sum[0] / count);
      p.cb = static_cast<short>(sum[1] / count);
      p.cr = static_cast<short>(sum[2] / count);
    }
  }
}

ReferenceOutput RunReference(const ReferenceInput &original) {
  ReferenceInput in = original;
  ReferenceOutput out;
  // Apart from this reset, the maxima are only copied to the output.
  if (in.maxima == std::array<int, 4>{1, 1, 1, 1}) {
    in.maxima = {in.w - 1, in.h - 1, in.w - 2, in.h - 2};
    ++out.windowUpdateCalls;
  }
  out.maxima = in.maxima;
  out.mask = ReferenceMarks(in);
  ReferenceFill(in, out.mask);

  const Rect r = WorkRectOf(in);
  bool draw = false;
  if (in.check != 0) {
    ++out.isSavingCalls;
    draw = !in.saving;
  }
  if (draw) {
    auto blacken = [&](int y, int x) {
      if (x >= 0 && x < in.w && y >= 0 && y < in.h) {
        in.edit.at(static_cast<size_t>(static_cast<int64_t>(y) * in.maxW + x)) = PIXEL_YC{0, 0, 0};
      }
    };
    for (int y = r.y0 - 1; y <= r.y1; ++y) {
      blacken(y, r.x0 - 1);
      blacken(y, r.x1);
    }
    for (int x = r.x0 - 1; x <= r.x1; ++x) {
      blacken(r.y0 - 1, x);
      blacken(r.y1, x);
    }
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) {
        PIXEL_YC &p = in.edit.at(static_cast<size_t>(static_cast<int64_t>(y) * in.maxW + x));
        // The result wraps in 16 bits: y = 0 gives 4096, and y = -32768 gives 36864, which is read
        // back as -28672.
        p.y = static_cast<short>(static_cast<uint16_t>(4096 - p.y));
        p.cb = static_cast<short>(-p.cb - 1);
        p.cr = static_cast<short>(-p.cr - 1);
      }
    }
  }
  out.edit = in.edit;
  return out;
}

}  // namespace pelloran::test
