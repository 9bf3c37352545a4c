/*
 * Builds one random ReferenceInput from a single generator: geometry, track values and flags
 * first, then a background, then flat areas, shadowed blocks, diagonal runs and shadowed strokes,
 * and last the spare columns and rows. The draws happen in a fixed order, so a seed always gives
 * the same frames, and adding or moving a draw changes every later frame. Layers are written in
 * that order straight into the maxW-wide buffer, so each one overwrites the ones before it.
 */
#include "tests/random_frames.h"

#include <algorithm>
#include <vector>

namespace pelloran::test {

namespace {

// Both bounds are inclusive, so Uniform(random, 0, 2) == 0 holds one time in three.
int Uniform(std::mt19937 &random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

PIXEL_YC RandomPixel(std::mt19937 &random) {
  auto sample = [&] { return static_cast<short>(Uniform(random, -32768, 32767)); };
  return PIXEL_YC{sample(), sample(), sample()};
}

std::vector<PIXEL_YC> RandomPalette(std::mt19937 &random) {
  // Exact black appears twice so that picks land on it more often; the entries one step from black
  // probe the exact-zero test, and {4096, 0, 0} equals the value the reference writes as a mark.
  // With one to four random colours added, the palette holds 7 to 10 entries.
  std::vector<PIXEL_YC> palette = {{0, 0, 0},  {0, 0, 0}, {0, 1, 0},
                                   {0, 0, -1}, {1, 0, 0}, {4096, 0, 0}};
  const int colours = Uniform(random, 1, 4);
  for (int i = 0; i < colours; ++i) palette.push_back(RandomPixel(random));
  return palette;
}

// One time in six this returns the maximum and one in six anywhere up to it; otherwise it returns
// 1 to side + 3, so most rectangles lie near the frame and some pass its edge by up to three. For
// side 0 it returns 1 to 3.
int TrackValue(std::mt19937 &random, int side, int maximum) {
  switch (Uniform(random, 0, 5)) {
    case 0:
      return maximum;
    case 1:
      return Uniform(random, 1, maximum);
    default:
      return Uniform(random, 1, side + 3);
  }
}

}  // namespace

ReferenceInput RandomFrame(std::mt19937 &random, const RandomFrameLimits &limits) {
  ReferenceInput in;
  in.w = Uniform(random, limits.minSide, limits.maxSide);
  in.h = Uniform(random, limits.minSide, limits.maxSide);
  in.maxW = in.w + (Uniform(random, 0, 1) ? Uniform(random, 0, limits.maxSpare) : 0);
  in.maxH = in.h + (Uniform(random, 0, 1) ? Uniform(random, 0, limits.maxSpare) : 0);
  in.track = {TrackValue(random, in.w, 1920), TrackValue(random, in.h, 1080),
              TrackValue(random, in.w, 1920), TrackValue(random, in.h, 1080)};
  in.check = Uniform(random, 0, 2) == 0 ? 0 : Uniform(random, 1, 3);
  in.saving = Uniform(random, 0, 1) == 1;
  // About one frame in 31 carries maxima of all ones, the state in which the reference rebuilds
  // them from w and h and counts a window update.
  if (Uniform(random, 0, 30) == 0) in.maxima = {1, 1, 1, 1};

  const std::vector<PIXEL_YC> palette = RandomPalette(random);
  auto pick = [&] {
    return palette[static_cast<size_t>(Uniform(random, 0, static_cast<int>(palette.size()) - 1))];
  };
  const size_t capacity = static_cast<size_t>(in.maxW) * static_cast<size_t>(in.maxH);

  // Background: one colour, noise from the palette, or fully random values.
  const int style = Uniform(random, 0, 2);
  // Style 0 is one palette colour, style 1 swaps about a quarter of the pixels for picks, and
  // style 2 starts from a random pixel and replaces about one in eight.
  const PIXEL_YC background = style == 2 ? RandomPixel(random) : pick();
  in.edit.assign(capacity, background);
  for (PIXEL_YC &p : in.edit) {
    if (style == 1 && Uniform(random, 0, 3) == 0) p = pick();
    if (style == 2 && Uniform(random, 0, 7) == 0) p = RandomPixel(random);
  }

  auto at = [&](int column, int row) -> PIXEL_YC & {
    return in.edit[static_cast<size_t>(row) * static_cast<size_t>(in.maxW) +
                   static_cast<size_t>(column)];
  };

  // A frame with no width or height gets no overlays, since left and top would then be drawn from
  // an empty range.
  if (in.w > 0 && in.h > 0) {
    // Flat areas of one colour: long runs that end in black, in another colour or nowhere.
    if (Uniform(random, 0, 2) == 0) {
      const int areas = Uniform(random, 1, 4);
      for (int a = 0; a < areas; ++a) {
        const PIXEL_YC colour = pick();
        const int left = Uniform(random, 0, in.w - 1);
        const int top = Uniform(random, 0, in.h - 1);
        const int right = std::min(in.w, left + Uniform(random, 1, in.w));
        const int bottom = std::min(in.h, top + Uniform(random, 1, in.h));
        for (int row = top; row < bottom; ++row) {
          for (int column = left; column < right; ++column) at(column, row) = colour;
        }
      }
    }

    // Shadowed blocks, as bold glyphs are: runs of every length up to the block's size.
    const int blocks = Uniform(random, 0, limits.maxBlocks);
    for (int b = 0; b < blocks; ++b) {
      const PIXEL_YC colour = pick();
      const int left = Uniform(random, 0, in.w - 1);
      const int top = Uniform(random, 0, in.h - 1);
      // Blocks may reach into the spare area but stop one short of maxW and maxH, so that the
      // shadow one step down-right still fits.
      const int right = std::min(in.maxW - 1, left + Uniform(random, 1, 20));
      const int bottom = std::min(in.maxH - 1, top + Uniform(random, 1, 20));
      for (int row = top; row < bottom; ++row) {
        for (int column = left; column < right; ++column)
          at(column + 1, row + 1) = PIXEL_YC{0, 0, 0};
      }
      // The colour goes over the black, so black survives only in the column just right of the
      // block and the row just below it.
      for (int row = top; row < bottom; ++row) {
        for (int column = left; column < right; ++column) at(column, row) = colour;
      }
    }

    // Diagonal runs by index, as the rule walks them: past a row's end they go on two
    // rows down. Most end in black, some are longer than any run that is marked.
    const int runs = Uniform(random, 0, 4);
    const size_t capacity = in.edit.size();
    for (int r = 0; r < runs; ++r) {
      const PIXEL_YC colour = pick();
      size_t index = static_cast<size_t>(Uniform(random, 0, static_cast<int>(capacity) - 1));
      // Lengths reach 16, while the reference looks at most 13 steps ahead for black.
      const int length = Uniform(random, 1, 16);
      const size_t step = static_cast<size_t>(in.maxW) + 1;
      for (int i = 0; i < length && index < capacity; ++i, index += step) in.edit[index] = colour;
      if (index < capacity && Uniform(random, 0, 2) != 0) in.edit[index] = PIXEL_YC{0, 0, 0};
    }
  }

  // Shadowed strokes: a run of one colour with black one step down-right of each pixel.
  if (in.w > 0 && in.h > 0) {
    const int strokes = Uniform(random, 0, limits.maxStrokes);
    for (int s = 0; s < strokes; ++s) {
      const PIXEL_YC colour = pick();
      const int length = Uniform(random, 1, 16);
      int column = Uniform(random, 0, in.w - 1);
      int row = Uniform(random, 0, in.h - 1);
      const int direction = Uniform(random, 0, 2);  // right, down, down-right
      // Each shadow is written before its pixel's colour, so in a down-right stroke the next pixel
      // covers the last shadow and only the final one stays. Strokes may run on into the spare
      // area until they reach maxW or maxH.
      for (int i = 0; i < length && column < in.maxW && row < in.maxH; ++i) {
        if (column + 1 < in.maxW && row + 1 < in.maxH) {
          in.edit[static_cast<size_t>((row + 1) * in.maxW + column + 1)] = PIXEL_YC{0, 0, 0};
        }
        in.edit[static_cast<size_t>(row * in.maxW + column)] = colour;
        if (direction != 1) ++column;
        if (direction != 0) ++row;
      }
    }
  }

  // Spare columns and rows: sometimes all black, sometimes palette noise.
  const int spareStyle = Uniform(random, 0, 2);
  // With spareStyle 2 the spare area keeps whatever earlier layers left there, the background and
  // any block, run or stroke that crossed the frame's edge.
  for (int row = 0; row < in.maxH; ++row) {
    for (int column = 0; column < in.maxW; ++column) {
      if (column < in.w && row < in.h) continue;
      PIXEL_YC &p = in.edit[static_cast<size_t>(row * in.maxW + column)];
      if (spareStyle == 0) p = PIXEL_YC{0, 0, 0};
      if (spareStyle == 1) p = pick();
    }
  }
  return in;
}

}  // namespace pelloran::test
