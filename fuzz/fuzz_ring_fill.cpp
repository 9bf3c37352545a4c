// The fill from the surroundings on small pictures, areas and holes chosen by
// the fuzzer, held byte for byte against the plain reference of the tests;
// its quick form (the layers alone) must change the chosen pixels only, give
// the pixels it is asked for alone what it gives them when asked for all, and
// both forms must give the same result twice; each vector code the processor
// has must give what the plain code gives. The picture's samples sit in a
// vector of exactly their size, so ASan sees any read beyond it.
//
// Layout: 0 w % 48 + 1; 1 h % 40 + 1; 2 flags: bit 0 alpha, bit 1 the quick
// form, bits 2-3 the vector code; 3-6 the area (picture_input.h); then one
// bit a pixel of the area for the hole, then the picture (picture_input.h).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/restore/ring_fill.h"
#include "cli/tests/ring_fill_reference.h"
#include "cli/vector_code.h"
#include "fuzz/picture_input.h"

namespace {

using pelloran::RgbImage;
using pelloran::WorkRectangle;

[[noreturn]] void Fail(const char *what, const RgbImage &image, const WorkRectangle &area) {
  std::fprintf(stderr, "fill: %s (%dx%d, area %d,%d to %d,%d)\n", what, image.width, image.height,
               area.x0, area.y0, area.x1, area.y1);
  std::abort();
}

// Every pixel outside the hole keeps all its samples, and inside it its alpha.
void CheckOnlyHoleChanged(const RgbImage &before, const RgbImage &after, const WorkRectangle &area,
                          const std::vector<uint8_t> &repaint) {
  for (int y = 0; y < before.height; ++y) {
    for (int x = 0; x < before.width; ++x) {
      const bool chosen = x >= area.x0 && x < area.x1 && y >= area.y0 && y < area.y1 &&
                          repaint[static_cast<size_t>(y - area.y0) * area.width() + x - area.x0];
      const size_t at =
          static_cast<size_t>(y) * before.rowBytes() + static_cast<size_t>(x) * before.channels;
      for (int c = chosen ? 3 : 0; c < before.channels; ++c) {
        if (before.samples[at + c] != after.samples[at + c]) {
          Fail(chosen ? "alpha changed" : "a pixel outside the hole changed", before, area);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  pelloran::fuzz::ByteReader in(bytes, size);
  const int w = 1 + in.Next() % 48;
  const int h = 1 + in.Next() % 40;
  const uint8_t flags = in.Next();
  const WorkRectangle area = pelloran::fuzz::ReadRectangle(in, w, h);
  const std::vector<uint8_t> repaint = pelloran::fuzz::ReadBits(in, area);
  const RgbImage picture = pelloran::fuzz::ReadPicture(in, w, h, (flags & 1) != 0);
  const pelloran::FillDetail detail =
      (flags & 2) != 0 ? pelloran::FillDetail::kLayersOnly : pelloran::FillDetail::kFull;

  const auto code = static_cast<pelloran::VectorCode>(
      std::min<int>((flags >> 2) & 3, static_cast<int>(pelloran::BestVectorCode())));
  pelloran::UseVectorCode(pelloran::VectorCode::kPlain);
  RgbImage plain = picture;
  pelloran::FillFromSurroundings(plain, area, repaint, detail);
  pelloran::UseVectorCode(code);
  RgbImage filled = picture;
  pelloran::FillFromSurroundings(filled, area, repaint, detail);
  if (plain.samples != filled.samples) Fail("the vector and the plain code differ", picture, area);
  RgbImage again = picture;
  pelloran::FillFromSurroundings(again, area, repaint, detail);
  if (again.samples != filled.samples) Fail("two fills differ", picture, area);
  CheckOnlyHoleChanged(picture, filled, area, repaint);
  if (detail == pelloran::FillDetail::kLayersOnly) {
    // Every other hole pixel wanted: each gets what it got above.
    std::vector<uint8_t> wanted(repaint.size(), 0);
    for (size_t at = 0; at < wanted.size(); at += 2) wanted[at] = repaint[at];
    RgbImage some = picture;
    pelloran::FillFromSurroundings(some, area, repaint, detail, &wanted);
    for (int y = area.y0; y < area.y1; ++y) {
      for (int x = area.x0; x < area.x1; ++x) {
        if (wanted[static_cast<size_t>(y - area.y0) * area.width() + x - area.x0] == 0) continue;
        const size_t at =
            static_cast<size_t>(y) * picture.rowBytes() + static_cast<size_t>(x) * picture.channels;
        for (int c = 0; c < 3; ++c) {
          if (some.samples[at + c] != filled.samples[at + c]) {
            Fail("a wanted pixel differs from the fill of all", picture, area);
          }
        }
      }
    }
  }
  if (detail == pelloran::FillDetail::kFull) {
    RgbImage expected = picture;
    pelloran::reference::ReferenceFill(expected, area, repaint);
    if (expected.samples != filled.samples)
      Fail("the fill and its reference differ", picture, area);
  }
  return 0;
}
