/*
 * Converts between a video stream's stored pictures and their upright display. DisplayRotation
 * reduces the stream's display matrix to a clockwise quarter turn, TurnImage moves pixels to their
 * turned places, and TurnRect maps a rectangle the same way. A caller turns by DisplayRotation's
 * value and turns back with UndoTurn. Both turning functions throw std::invalid_argument for any
 * other angle, though TurnImage does so only when the picture has pixels.
 */
#include "cli/media/rotation.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/display.h>
}

namespace pelloran {

int DisplayRotation(const AVStream &stream) {
  const uint8_t *matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  int32_t values[9];
  // The bytes are copied into an array rather than read as int32 through the side data pointer.
  std::memcpy(values, matrix, sizeof values);
  // A mirrored picture has a negative determinant.
  const int64_t determinant =
      static_cast<int64_t>(values[0]) * values[4] - static_cast<int64_t>(values[1]) * values[3];
  if (determinant <= 0) return 0;
  const double counterclockwise = av_display_rotation_get(values);
  if (std::isnan(counterclockwise)) return 0;
  // The library's angle is counterclockwise, so it is negated: 270 counterclockwise gives -270,
  // and ((-270 % 360) + 360) % 360 is 90.
  const long turn = std::lround(-counterclockwise);
  const long clockwise = ((turn % 360) + 360) % 360;
  // An angle that is not a quarter turn, such as 45, is treated as no turn.
  return clockwise % 90 == 0 ? static_cast<int>(clockwise) : 0;
}

void TurnImage(const RgbImage &from, int clockwise, RgbImage &to) {
  const bool across = clockwise == 90 || clockwise == 270;
  // Quarter turns swap the sides, so 1920x1080 turned 90 degrees becomes 1080x1920.
  const int w = across ? from.height : from.width, h = across ? from.width : from.height;
  if (to.width != w || to.height != h || to.channels != from.channels) {
    to = RgbImage(w, h, from.channels);
  }
  const int channels = from.channels;
  for (int y = 0; y < from.height; ++y) {
    const uint8_t *source = from.row(y);
    for (int x = 0; x < from.width; ++x) {
      int toX = x, toY = y;
      switch (clockwise) {
        case 0:
          break;
        case 90:
          // In a 4x2 picture, pixel (0,0) lands at (1,0), the top right of the 2x4 result.
          toX = from.height - 1 - y;
          toY = x;
          break;
        case 180:
          toX = from.width - 1 - x;
          toY = from.height - 1 - y;
          break;
        case 270:
          toX = y;
          toY = from.width - 1 - x;
          break;
        default:
          throw std::invalid_argument("TurnImage: not a quarter turn");
      }
      std::memcpy(to.row(toY) + static_cast<size_t>(toX) * channels,
                  source + static_cast<size_t>(x) * channels, static_cast<size_t>(channels));
    }
  }
}

WorkRectangle TurnRect(const WorkRectangle &rect, int clockwise, int w, int h) {
  switch (clockwise) {
    case 0:
      return rect;
    case 90:
      // With x1 and y1 one past the last pixel, the pixel rectangle {0,0,1,1} of a 4x2 picture
      // becomes {1,0,2,1}, which matches TurnImage.
      return WorkRectangle{h - rect.y1, rect.x0, h - rect.y0, rect.x1};
    case 180:
      return WorkRectangle{w - rect.x1, h - rect.y1, w - rect.x0, h - rect.y0};
    case 270:
      return WorkRectangle{rect.y0, w - rect.x1, rect.y1, w - rect.x0};
    default:
      throw std::invalid_argument("TurnRect: not a quarter turn");
  }
}

}  // namespace pelloran
