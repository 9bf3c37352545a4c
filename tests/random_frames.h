// Random frames that exercise the detection rule: small palettes with exact
// black and near-blacks, shadowed strokes and blocks, flat areas and long diagonal
// runs of one colour, spare columns and rows, rectangles that reach or pass the
// frame's edges.
#ifndef PELLORAN_TESTS_RANDOM_FRAMES_H
#define PELLORAN_TESTS_RANDOM_FRAMES_H

#include <random>

#include "tests/reference.h"

namespace pelloran::test {

struct RandomFrameLimits {
  int maxSide = 24;    // frame width and height up to this
  int maxSpare = 4;    // spare columns and rows up to this
  int minSide = 0;     // and from this
  int maxBlocks = 3;   // shadowed blocks up to this
  int maxStrokes = 6;  // shadowed strokes up to this
};

// Fills geometry, track values, check box, saving answer and pixels.
ReferenceInput RandomFrame(std::mt19937 &random, const RandomFrameLimits &limits);

}  // namespace pelloran::test

#endif  // PELLORAN_TESTS_RANDOM_FRAMES_H
