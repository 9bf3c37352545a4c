// Repaints chosen pixels of a picture from the pixels around them. A first
// fill from the outside in (each pixel the weighted mean of nearby pixels of
// earlier layers) is relaxed into a smooth surface; where the two known ends
// of a line through a pixel agree, as along an edge or a stripe that crosses
// the hole, the interpolation along such lines is mixed in. A straight edge
// across the whole surroundings, as a letterbox band's border, splits them:
// each side is filled from itself alone.
#ifndef PELLORAN_CLI_RESTORE_RING_FILL_H
#define PELLORAN_CLI_RESTORE_RING_FILL_H

#include <cstdint>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

// Pixels read around each repainted one, in pixels.
inline constexpr int kFillRadius = 7;

// `repaint` has one byte per pixel of `area` (rows of area.width() bytes),
// nonzero where the pixel is to be repainted. Only those pixels change; they
// read the picture anywhere within kFillRadius, inside the picture. A pixel
// with nothing known within the radius takes the mean of its neighbours'
// values once they are repainted.
// kLayersOnly stops after the first fill from the outside in: a quick
// estimate of the surroundings' colour, without their lines. With `wanted`
// (laid out as `repaint`) it works out only the repainted pixels set there,
// each as it would be anyway, and the others it needs; the rest of the
// repainted pixels are left as they were.
enum class FillDetail { kFull, kLayersOnly };

// The fill's vector code (SSSE3, AVX2) follows UseVectorCode.
void FillFromSurroundings(RgbImage &image, const WorkRectangle &area,
                          const std::vector<uint8_t> &repaint,
                          FillDetail detail = FillDetail::kFull,
                          const std::vector<uint8_t> *wanted = nullptr);

}  // namespace pelloran

#endif  // PELLORAN_CLI_RESTORE_RING_FILL_H
