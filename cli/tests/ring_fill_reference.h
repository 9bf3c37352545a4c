// The command's fill from the surroundings, written the plain way for the
// tests and the fuzzer to hold the fast one against, byte for byte.
#ifndef PELLORAN_CLI_TESTS_RING_FILL_REFERENCE_H
#define PELLORAN_CLI_TESTS_RING_FILL_REFERENCE_H

#include <cstdint>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"
#include "cli/restore/ring_fill.h"

namespace pelloran::reference {

// What FillFromSurroundings(image, area, repaint) with FillDetail::kFull does.
void ReferenceFill(RgbImage &image, const WorkRectangle &area, const std::vector<uint8_t> &repaint);

}  // namespace pelloran::reference

#endif  // PELLORAN_CLI_TESTS_RING_FILL_REFERENCE_H
