// The lossy stage's three steps on small pictures, rectangles, tolerances and
// marks chosen by the fuzzer, each run twice (the results must be the same):
//   Prepare: only the cleaned area changes (the rectangle and the reach of
//     its runs, inside the picture), each pixel to black or to its up-left
//     neighbour's value;
//   TakeMarks: exactly the module's mark values inside the rectangle;
//   Finish: marks are dropped, and added only up-left of a kept mark of the
//     module's, on its diagonal within 13 steps and joined to it by marks;
//     only pixels of the rectangle within two pixels of a mark change, alpha
//     never.
// Buffers are exactly as large as the stage is told, so ASan sees any access
// beyond them.
//
// Layout: 0 w % 64 + 1; 1 h % 48 + 1; 2 spare columns (low nibble % 9) and
// rows (high nibble % 9); 3-6 the rectangle (picture_input.h); 7 tolerance
// % 64 + 1; 8 flags: bit 0 alpha, bit 1 marks outside the rectangle too,
// bit 2 near-mark values where unmarked; then one bit a pixel of the
// rectangle for the marks, then the picture (picture_input.h).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/host/frame_buffers.h"
#include "cli/host/yc_convert.h"
#include "cli/restore/lossy_stage.h"
#include "fuzz/picture_input.h"

namespace {

using pelloran::FrameGeometry;
using pelloran::MarkMap;
using pelloran::RgbImage;
using pelloran::WorkRectangle;

constexpr int kLongestRun = 13;
constexpr PIXEL_YC kMark = {4096, 0, 0};

[[noreturn]] void Fail(const char *what, int x, int y) {
  std::fprintf(stderr, "lossy stage: %s at %d,%d\n", what, x, y);
  std::abort();
}

bool Same(const PIXEL_YC &a, const PIXEL_YC &b) {
  return a.y == b.y && a.cb == b.cb && a.cr == b.cr;
}

bool Inside(const WorkRectangle &rect, int x, int y) {
  return x >= rect.x0 && x < rect.x1 && y >= rect.y0 && y < rect.y1;
}

std::vector<PIXEL_YC> ModuleFrame(const RgbImage &picture, const FrameGeometry &geometry) {
  std::vector<PIXEL_YC> edit(static_cast<size_t>(geometry.capacity()), pelloran::kSparePixel);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t *pixel = picture.row(y) + static_cast<size_t>(x) * picture.channels;
      edit[static_cast<size_t>(geometry.PictureIndex(x, y))] =
          pelloran::RgbToYc({pixel[0], pixel[1], pixel[2]});
    }
  }
  return edit;
}

void CheckPrepare(const pelloran::LossyStage &stage, const FrameGeometry &geometry,
                  const WorkRectangle &rect, const std::vector<PIXEL_YC> &edit) {
  std::vector<PIXEL_YC> cleaned = edit;
  stage.Prepare(cleaned.data());
  std::vector<PIXEL_YC> again = edit;
  stage.Prepare(again.data());
  const WorkRectangle reach{std::max(1, rect.x0), std::max(1, rect.y0),
                            std::min(geometry.pictureW(), rect.x1 + kLongestRun),
                            std::min(geometry.pictureH(), rect.y1 + kLongestRun)};
  for (int row = 0; row < geometry.maxH; ++row) {
    for (int column = 0; column < geometry.maxW; ++column) {
      const size_t index = static_cast<size_t>(row) * geometry.maxW + column;
      const int x = column - pelloran::kFrameBorder, y = row - pelloran::kFrameBorder;
      if (!Same(cleaned[index], again[index])) Fail("Prepare differs from itself", x, y);
      if (Same(cleaned[index], edit[index])) continue;
      if (!Inside(reach, x, y)) Fail("Prepare wrote outside its area", x, y);
      const PIXEL_YC &upLeft = cleaned[index - static_cast<size_t>(geometry.maxW) - 1];
      if (!Same(cleaned[index], PIXEL_YC{0, 0, 0}) && !Same(cleaned[index], upLeft)) {
        Fail("Prepare made a value that is neither black nor the up-left one", x, y);
      }
    }
  }
}

MarkMap CheckTakeMarks(const pelloran::LossyStage &stage, const FrameGeometry &geometry,
                       const WorkRectangle &rect, const std::vector<uint8_t> &bits, uint8_t flags) {
  const PIXEL_YC unmarked = (flags & 4) != 0 ? PIXEL_YC{4096, 0, 1} : PIXEL_YC{0, 0, 0};
  std::vector<PIXEL_YC> temp(static_cast<size_t>(geometry.capacity()),
                             (flags & 2) != 0 ? kMark : PIXEL_YC{0, 0, 0});
  int64_t count = 0;
  for (int y = rect.y0; y < rect.y1; ++y) {
    for (int x = rect.x0; x < rect.x1; ++x) {
      const uint8_t bit = bits[static_cast<size_t>(y - rect.y0) * rect.width() + (x - rect.x0)];
      temp[static_cast<size_t>(geometry.PictureIndex(x, y))] = bit != 0 ? kMark : unmarked;
      count += bit;
    }
  }
  MarkMap marks;
  stage.TakeMarks(temp.data(), marks);
  if (marks.marked != bits || marks.count != count) Fail("TakeMarks read other marks", 0, 0);
  const WorkRectangle &taken = marks.rect;
  if (taken.x0 != rect.x0 || taken.y0 != rect.y0 || taken.x1 != rect.x1 || taken.y1 != rect.y1) {
    Fail("TakeMarks reports another rectangle", taken.x0, taken.y0);
  }
  return marks;
}

// Whether the mark at (x, y) of the rectangle leads down-right, through
// marks only, to a mark the module gave and Finish kept, within 13 steps.
bool StartsAKeptRun(const MarkMap &taken, const MarkMap &kept, int x, int y) {
  const int rectW = taken.rect.width(), rectH = taken.rect.height();
  for (int step = 1; step <= kLongestRun && x + step < rectW && y + step < rectH; ++step) {
    const size_t at = static_cast<size_t>(y + step) * rectW + (x + step);
    if (kept.marked[at] == 0) return false;
    if (taken.marked[at] != 0) return true;
  }
  return false;
}

void CheckFinish(const pelloran::LossyStage &stage, const RgbImage &picture, const MarkMap &taken) {
  RgbImage image = picture;
  MarkMap marks = taken;
  const int64_t repainted = stage.Finish(image, marks);
  RgbImage imageAgain = picture;
  MarkMap marksAgain = taken;
  if (stage.Finish(imageAgain, marksAgain) != repainted || imageAgain.samples != image.samples ||
      marksAgain.marked != marks.marked) {
    Fail("Finish differs from itself", 0, 0);
  }
  const WorkRectangle &rect = taken.rect;
  const int rectW = rect.width();
  int64_t kept = 0;
  for (size_t index = 0; index < marks.marked.size(); ++index) {
    if (marks.marked[index] != 0 && taken.marked[index] == 0) {
      const int x = static_cast<int>(index) % rectW, y = static_cast<int>(index) / rectW;
      if (!StartsAKeptRun(taken, marks, x, y))
        Fail("Finish added a mark", rect.x0 + x, rect.y0 + y);
    }
    kept += marks.marked[index] != 0;
  }
  if (kept != marks.count) Fail("Finish left a wrong count of marks", 0, 0);
  const auto nearMark = [&](int x, int y) {
    for (int my = std::max(rect.y0, y - 2); my <= std::min(rect.y1 - 1, y + 2); ++my) {
      for (int mx = std::max(rect.x0, x - 2); mx <= std::min(rect.x1 - 1, x + 2); ++mx) {
        if (marks.marked[static_cast<size_t>(my - rect.y0) * rectW + (mx - rect.x0)] != 0)
          return true;
      }
    }
    return false;
  };
  int64_t reachable = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const size_t at =
          static_cast<size_t>(y) * picture.rowBytes() + static_cast<size_t>(x) * picture.channels;
      const bool mayChange = marks.count > 0 && Inside(rect, x, y) && nearMark(x, y);
      reachable += mayChange;
      for (int c = 0; c < picture.channels; ++c) {
        if (image.samples[at + c] == picture.samples[at + c]) continue;
        if (c == 3) Fail("Finish changed alpha", x, y);
        if (!mayChange) Fail("Finish changed a pixel away from the marks", x, y);
      }
    }
  }
  if (repainted != reachable) Fail("Finish miscounted the pixels it repainted", 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  pelloran::fuzz::ByteReader in(bytes, size);
  const int w = 1 + in.Next() % 64;
  const int h = 1 + in.Next() % 48;
  const uint8_t spare = in.Next();
  const FrameGeometry geometry{w + 2 * pelloran::kFrameBorder, h + 2 * pelloran::kFrameBorder,
                               w + 2 * pelloran::kFrameBorder + (spare & 15) % 9,
                               h + 2 * pelloran::kFrameBorder + (spare >> 4) % 9};
  const WorkRectangle rect = pelloran::fuzz::ReadRectangle(in, w, h);
  const int tolerance = 1 + in.Next() % pelloran::kMaxTolerance;
  const uint8_t flags = in.Next();
  const std::vector<uint8_t> bits = pelloran::fuzz::ReadBits(in, rect);
  const RgbImage picture = pelloran::fuzz::ReadPicture(in, w, h, (flags & 1) != 0);

  const pelloran::LossyStage stage(geometry, rect, tolerance);
  CheckPrepare(stage, geometry, rect, ModuleFrame(picture, geometry));
  const MarkMap marks = CheckTakeMarks(stage, geometry, rect, bits, flags);
  CheckFinish(stage, picture, marks);
  return 0;
}
