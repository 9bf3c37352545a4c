/*
 * Draws the sample scenes: a noisy gradient background seeded through a hash, and scaled bitmap
 * text with a one-pixel black shadow. ForEachInkPixel walks every ink pixel of a string through
 * GlyphRows, expanding each font pixel into a scale-by-scale block. DrawShadowedText calls it
 * twice, shadows first and ink second, so ink overwrites any shadow that falls on it. SetColour
 * drops writes outside the image, so text may run off the edges. Background samples are clamped so
 * none is black.
 */
#include "tools/sample/scene.h"

#include <algorithm>

#include "tools/sample/bitmap_font.h"

namespace pelloran::sample {

namespace {

constexpr int kLetterSpacing = 1;  // font pixels between glyphs
constexpr int kLineSpacing = 2;    // font pixels between lines
constexpr int kLowestBackground = 24;
constexpr int kHighestBackground = 231;

// An integer mixer: the same input always gives the same output, so the noise depends only on
// seed, position and frame.
uint32_t Hash(uint32_t value) {
  value ^= value >> 16;
  value *= 0x7feb352dU;
  value ^= value >> 15;
  value *= 0x846ca68bU;
  value ^= value >> 16;
  return value;
}

uint8_t ClampBackground(int value) {
  return static_cast<uint8_t>(std::clamp(value, kLowestBackground, kHighestBackground));
}

// Writes only the first three channels, which leaves any alpha untouched.
void SetColour(RgbImage &image, int x, int y, Colour colour) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  uint8_t *pixel = image.row(y) + static_cast<size_t>(x) * static_cast<size_t>(image.channels);
  pixel[0] = colour.r;
  pixel[1] = colour.g;
  pixel[2] = colour.b;
}

template <typename Visit>
void ForEachInkPixel(int x, int y, const std::string &text, int scale, Visit visit) {
  for (size_t index = 0; index < text.size(); ++index) {
    const char *const *rows = GlyphRows(text[index]);
    // A character without a glyph still takes its place, because `left` comes from the index, so
    // it leaves a gap.
    if (rows == nullptr) continue;
    // Each character advances (5 + 1) * scale pixels, which is 12 at scale 2.
    const int left = x + static_cast<int>(index) * (kGlyphWidth + kLetterSpacing) * scale;
    for (int row = 0; row < kGlyphHeight; ++row) {
      for (int column = 0; column < kGlyphWidth; ++column) {
        if (rows[row][column] != '#') continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx)
            visit(left + column * scale + dx, y + row * scale + dy);
        }
      }
    }
  }
}

}  // namespace

void DrawBackground(RgbImage &image, int frameIndex, uint32_t seed) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint32_t noise =
          Hash(seed ^ Hash(static_cast<uint32_t>(x) * 7919U + static_cast<uint32_t>(y) * 104729U +
                           static_cast<uint32_t>(frameIndex) * 15485863U));
      // noise % 17 gives 0 to 16, so jitter runs from -8 to 8. Green takes half of it.
      const int jitter = static_cast<int>(noise % 17) - 8;
      const int shift = frameIndex * 2;
      const int red = 60 + (x + shift) * 120 / std::max(1, image.width) + jitter;
      const int green = 70 + y * 90 / std::max(1, image.height) + jitter / 2;
      const int blue =
          150 - (x + y + shift) * 60 / std::max(1, image.width + image.height) + jitter;
      SetColour(image, x, y,
                Colour{ClampBackground(red), ClampBackground(green), ClampBackground(blue)});
    }
  }
}

Box DrawShadowedText(RgbImage &image, int x, int y, const std::string &text, Colour colour,
                     int scale) {
  // Shadows first: where a glyph's own ink lies down-right of another ink pixel, ink wins.
  ForEachInkPixel(x, y, text, scale, [&](int inkX, int inkY) {
    SetColour(image, inkX + 1, inkY + 1, Colour{0, 0, 0});
  });
  ForEachInkPixel(x, y, text, scale,
                  [&](int inkX, int inkY) { SetColour(image, inkX, inkY, colour); });
  // The extra pixel in each direction is the shadow's offset. Three characters at scale 2 give a
  // width of 36 + 1 = 37, which includes the trailing spacing column, and a height of 14 + 1 = 15.
  return Box{x, y, TextAdvance(static_cast<int>(text.size()), scale) + 1, kGlyphHeight * scale + 1};
}

int TextAdvance(int length, int scale) { return length * (kGlyphWidth + kLetterSpacing) * scale; }

int LineHeight(int scale) { return (kGlyphHeight + kLineSpacing) * scale; }

}  // namespace pelloran::sample
