// Pictures with overlay text of the kind Pelloran erases: flat-colour glyphs,
// each ink pixel with a pure-black shadow one pixel down and to the right,
// over a background that is never pure black.
#ifndef PELLORAN_TOOLS_SAMPLE_SCENE_H
#define PELLORAN_TOOLS_SAMPLE_SCENE_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/media/rgb_image.h"

namespace pelloran::sample {

struct Colour {
  uint8_t r;
  uint8_t g;
  uint8_t b;
};

struct Box {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

// A soft gradient with a little noise, moving with `frameIndex`. Every sample
// stays within 24..231, so no background pixel is black.
void DrawBackground(RgbImage &image, int frameIndex, uint32_t seed);

// Draws `text` with its top-left ink corner at (x, y), each font pixel a
// `scale` x `scale` block, and returns the box that ink and shadow cover.
// Alpha, where the image has it, is left alone.
Box DrawShadowedText(RgbImage &image, int x, int y, const std::string &text, Colour colour,
                     int scale);

// Pixels a line of `length` characters advances and occupies at `scale`.
int TextAdvance(int length, int scale);
int LineHeight(int scale);

}  // namespace pelloran::sample

#endif  // PELLORAN_TOOLS_SAMPLE_SCENE_H
