// A 5x7 bitmap font for the sample pictures: upper-case letters, digits and
// a little punctuation. Lower case is drawn as upper case.
#ifndef PELLORAN_TOOLS_SAMPLE_BITMAP_FONT_H
#define PELLORAN_TOOLS_SAMPLE_BITMAP_FONT_H

namespace pelloran::sample {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Rows of the glyph, top to bottom, '#' for ink; null for a character without one.
const char *const *GlyphRows(char character);

}  // namespace pelloran::sample

#endif  // PELLORAN_TOOLS_SAMPLE_BITMAP_FONT_H
