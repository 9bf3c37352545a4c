/*
 * Builds deterministic synthetic frames in a buffer of maxW x maxH PIXEL_YC pixels. Flat content
 * fills the buffer with one colour. Every other content starts from black, gets photo-like content
 * over w x h from SmoothField values plus per-pixel Noise, and for the text contents gets MakeFont
 * glyphs drawn by DrawText on top. Every generator has a fixed seed, so the same geometry and
 * content always give the same pixels.
 */
#include "bench/bench_frames.h"

#include <algorithm>
#include <cstdint>
#include <random>

namespace pelloran::bench {

namespace {

constexpr PIXEL_YC kBlack = {0, 0, 0};

// A small deterministic generator; std::mt19937 would do, but this is faster for 8M pixels.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 16);
  }
  // Uniform in [low, high].
  int Between(int low, int high) {
    // The modulo keeps Next within high - low + 1 values, so Between(-2, 2) gives one of the 5
    // values -2 to 2; high must not be below low.
    return low + static_cast<int>(Next() % static_cast<uint32_t>(high - low + 1));
  }

 private:
  uint64_t state_;
};

// Smooth value noise: random values on a coarse grid, interpolated bilinearly.
class SmoothField {
 public:
  SmoothField(int w, int h, int cell, uint64_t seed) : cell_(cell) {
    // The two extra grid points let At read gx + 1 and gy + 1 at the last column and row. For w =
    // 1920 and cell 160, gridW_ is 14 and column 1919 reads grid columns 11 and 12.
    gridW_ = w / cell + 2;
    gridH_ = h / cell + 2;
    Noise noise(seed);
    values_.resize(static_cast<size_t>(gridW_) * gridH_);
    for (float &v : values_) v = static_cast<float>(noise.Next() % 10000) / 10000.0f;
  }
  float At(int column, int row) const {
    const int gx = column / cell_;
    const int gy = row / cell_;
    const float fx = static_cast<float>(column % cell_) / cell_;
    const float fy = static_cast<float>(row % cell_) / cell_;
    auto v = [&](int x, int y) { return values_[static_cast<size_t>(y) * gridW_ + x]; };
    const float top = v(gx, gy) + (v(gx + 1, gy) - v(gx, gy)) * fx;
    const float bottom = v(gx, gy + 1) + (v(gx + 1, gy + 1) - v(gx, gy + 1)) * fx;
    return top + (bottom - top) * fy;
  }

 private:
  int cell_;
  int gridW_;
  int gridH_;
  std::vector<float> values_;
};

// Decoded 8-bit 4:2:0 video as the host converts it: luma in steps of 16 with a little
// noise, chroma shared by 2 x 2 blocks. Neighbours are often identical, never black.
void DrawNaturalContent(const FrameGeometry &g, std::vector<PIXEL_YC> &pixels) {
  const SmoothField coarse(g.w, g.h, 160, 1);
  const SmoothField fine(g.w, g.h, 24, 2);
  const SmoothField blue(g.w, g.h, 200, 3);
  const SmoothField red(g.w, g.h, 120, 4);
  Noise noise(5);
  for (int row = 0; row < g.h; ++row) {
    for (int column = 0; column < g.w; ++column) {
      // light is in [0, 1), so luma8 stays within 18 to 221 and the clamp never binds. luma8 18
      // maps to y = 2 * 4096 / 219 = 37, so no pixel equals kBlack.
      const float light = 0.7f * coarse.At(column, row) + 0.3f * fine.At(column, row);
      const int luma8 =
          std::clamp(static_cast<int>(20 + 200 * light) + noise.Between(-2, 2), 16, 235);
      // Clearing bit 0 makes the four pixels of a 2 x 2 block sample chroma at one point, so they
      // share cb and cr.
      const int block = (column & ~1), blockRow = (row & ~1);
      const int cb8 = static_cast<int>(100 + 56 * blue.At(block, blockRow));
      const int cr8 = static_cast<int>(100 + 56 * red.At(block, blockRow));
      // Rows are maxW apart, as in the host's buffers. cb8 and cr8 lie in 100 to 155, which gives
      // chroma of -448 to 432.
      pixels[static_cast<size_t>(row) * g.maxW + column] =
          PIXEL_YC{static_cast<short>((luma8 - 16) * 4096 / 219),
                   static_cast<short>((cb8 - 128) * 16), static_cast<short>((cr8 - 128) * 16)};
    }
  }
}

// A made-up 5 x 7 bitmap font: each character is random with the given ink density.
using Glyph = std::array<uint8_t, 7>;  // one byte per row, bit 4 is the left column

std::vector<Glyph> MakeFont(int characters, int inkPercent, uint64_t seed) {
  Noise noise(seed);
  std::vector<Glyph> font(static_cast<size_t>(characters));
  for (Glyph &glyph : font) {
    for (uint8_t &line : glyph) {
      line = 0;
      for (int bit = 0; bit < 5; ++bit) {
        if (noise.Between(0, 99) < inkPercent) line = static_cast<uint8_t>(line | (1 << bit));
      }
    }
  }
  return font;
}

// Shadows first (one pixel down and right of every ink pixel), then the ink on top.
void DrawText(const FrameGeometry &g, std::vector<PIXEL_YC> &pixels, int left, int top, int right,
              int bottom, int scale, int advance, int lineHeight, const std::vector<Glyph> &font,
              const std::vector<PIXEL_YC> &colours, uint64_t seed) {
  for (int pass = 0; pass < 2; ++pass) {
    // Reseeding on each pass makes both passes pick the same glyph sequence, so each shadow lies
    // under its own ink.
    Noise text(seed);
    int line = 0;
    // The + 1 in both loop tests leaves room inside right and bottom for the shadow's extra column
    // and row.
    for (int y = top; y + 7 * scale + 1 <= bottom; y += lineHeight, ++line) {
      const PIXEL_YC colour = colours[static_cast<size_t>(line) % colours.size()];
      for (int x = left; x + 5 * scale + 1 <= right; x += advance) {
        const Glyph &glyph = font[text.Next() % font.size()];
        for (int gy = 0; gy < 7 * scale; ++gy) {
          for (int gx = 0; gx < 5 * scale; ++gx) {
            if (!(glyph[static_cast<size_t>(gy / scale)] & (16 >> (gx / scale)))) continue;
            const int column = x + gx + (pass == 0 ? 1 : 0);
            const int row = y + gy + (pass == 0 ? 1 : 0);
            if (column >= g.w || row >= g.h) continue;
            // Pass 0 writes kBlack one pixel down and right of each ink pixel. Pass 1 then writes
            // the line's colour, so ink wins where the two overlap.
            pixels[static_cast<size_t>(row) * g.maxW + column] = pass == 0 ? kBlack : colour;
          }
        }
      }
    }
  }
}

}  // namespace

const char *ContentName(Content content) {
  switch (content) {
    case Content::kChatLog:
      return "chat_log";
    case Content::kNatural:
      return "natural";
    case Content::kFlat:
      return "flat";
    case Content::kDenseText:
      return "dense_text";
  }
  return "?";
}

// For h = 1080 the box spans columns 60 to 459 and rows 850 to 1019.
LogBox LogBoxOf(const FrameGeometry &geometry) { return LogBox{60, geometry.h - 230, 400, 170}; }

std::vector<PIXEL_YC> MakeFrame(const FrameGeometry &g, Content content) {
  const size_t capacity = static_cast<size_t>(g.maxW) * g.maxH;
  if (content == Content::kFlat) return std::vector<PIXEL_YC>(capacity, PIXEL_YC{2500, -300, 420});

  std::vector<PIXEL_YC> pixels(capacity, kBlack);
  DrawNaturalContent(g, pixels);
  const std::vector<PIXEL_YC> colours = {
      {4000, 0, 0}, {3600, -900, 150}, {3300, 300, -1100}, {3800, -200, -300}};
  if (content == Content::kChatLog) {
    const LogBox box = LogBoxOf(g);
    const std::vector<Glyph> font = MakeFont(64, 45, 7);
    DrawText(g, pixels, box.x + 4, box.y + 3, box.x + box.w, box.y + box.h, 2, 12, 20, font,
             colours, 8);
  }
  if (content == Content::kDenseText) {
    const std::vector<Glyph> font = MakeFont(64, 50, 9);
    DrawText(g, pixels, 0, 0, g.w, g.h, 3, 16, 22, font, colours, 10);
  }
  return pixels;
}

}  // namespace pelloran::bench
