// Repaints chosen pixels of a picture from the pixels around them, from the
// outside in: a pixel takes the weighted mean of the pixels within a small
// radius that were known or repainted in an earlier layer, nearer ones and
// those at its own depth in the hole weighing more.
#ifndef PELLORAN_CLI_RESTORE_RING_FILL_H
#define PELLORAN_CLI_RESTORE_RING_FILL_H

#include <cstdint>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

// Pixels read around each repainted one, in pixels.
inline constexpr int kFillRadius = 3;

// `repaint` has one byte per pixel of `area` (rows of area.width() bytes),
// nonzero where the pixel is to be repainted. Only those pixels change; they
// read the picture anywhere within kFillRadius, inside the picture. A pixel
// with nothing known within the radius takes the mean of its neighbours'
// values once they are repainted.
void FillFromSurroundings(RgbImage &image, const WorkRectangle &area,
                          const std::vector<uint8_t> &repaint);

}  // namespace pelloran

#endif  // PELLORAN_CLI_RESTORE_RING_FILL_H
