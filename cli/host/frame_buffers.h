// The host's frame buffers: the frame the module is lent, with the picture
// inside a border, and the conversion of a picture into and out of it.
#ifndef PELLORAN_CLI_HOST_FRAME_BUFFERS_H
#define PELLORAN_CLI_HOST_FRAME_BUFFERS_H

#include <cstdint>

#include "cli/media/rgb_image.h"
#include "host/filter.h"

namespace pelloran {

// The module is told a frame kFrameBorder pixels larger than the picture on
// every side, with the picture's pixel (0, 0) at the frame's (1, 1). The module
// clips its rectangle to the frame's last column and row on the right and
// bottom, never on the left and top, and its fill reads all eight neighbours of
// a pixel. In the larger frame a rectangle may start at the picture's first
// column and row and end at its last ones: the fill then reads border pixels,
// never memory before the buffer, and the clipping falls on the border.
inline constexpr int kFrameBorder = 1;

struct FrameGeometry {
  int w = 0;  // the module's frame: the picture and its border
  int h = 0;
  int maxW = 0;  // the buffer: row stride and rows
  int maxH = 0;
  int64_t capacity() const { return static_cast<int64_t>(maxW) * maxH; }
  int pictureW() const { return w - 2 * kFrameBorder; }
  int pictureH() const { return h - 2 * kFrameBorder; }
  // The buffer index of the picture's pixel at (column, row).
  int64_t PictureIndex(int column, int row) const {
    return static_cast<int64_t>(row + kFrameBorder) * maxW + column + kFrameBorder;
  }
};

// The module's frame for a picture of pictureW x pictureH. Buffer rows and
// columns are rounded up to a multiple of 16 with at least one spare column
// and row beyond the frame, as editors size their buffers.
inline constexpr int kBufferAlignment = 16;
FrameGeometry BorderedGeometry(int pictureW, int pictureH);

// Spare columns and rows hold mid grey (2048, 0, 0). No 8-bit colour converts
// to it (grey levels 127 and 128 give y 2040 and 2056), so a diagonal run that
// reaches the frame's edge meets a pixel that neither continues it nor ends it
// in black: nothing beyond the edge can make text out of the frame's content.
inline constexpr PIXEL_YC kSparePixel = {2048, 0, 0};

// The picture's sides whose border pixels the module's fill reads: those that
// the rectangle reaches. The others are never read as neighbours.
enum BorderSide : unsigned {
  kNoSide = 0,
  kLeftSide = 1,
  kTopSide = 2,
  kRightSide = 4,
  kBottomSide = 8,
};
using BorderSides = unsigned;

// A border pixel is never the image of an 8-bit colour, for the same reason as
// kSparePixel: detection ends every run at it, so the border neither makes nor
// hides text. On the sides in `backgroundSides` it holds an estimate of the
// picture's background there instead of mid grey, because the fill takes it
// into the mean of a marked pixel on the picture's edge: for each kBorderBlock
// pixels of the side, the pixel of median y among the picture's outermost
// kBorderSampleDepth rows or columns over kBorderSampleLength pixels around
// them, moved off the colours by one step of y. That is a background pixel as
// long as text and shadow are fewer than half there and lighter or darker than
// the background; against mid grey it cut the mean error of repainted edge
// pixels from 26, 72 and 64 to 6, 1.5 and 22 levels on mid-tone, dark and
// light backgrounds.
inline constexpr int kBorderBlock = 16;
inline constexpr int kBorderSampleLength = 48;
inline constexpr int kBorderSampleDepth = 4;

// Where a picture lent to the module lies in the whole picture, when it is
// an area of it: the background blocks of its border lie as the whole's do.
struct PictureOrigin {
  int x = 0;
  int y = 0;
};

// Fills the whole buffer: the picture converted from `image`, its border and
// the spare pixels. Large pictures are converted on a few threads.
void ImageToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer,
               BorderSides backgroundSides, PictureOrigin origin = {});

// Converts the picture back into `image`'s colour channels; its alpha stays.
void YcToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image);

// `value` if no 8-bit colour converts to it; otherwise the value one step of y
// away, which none does either.
PIXEL_YC OffTheColours(PIXEL_YC value);

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_FRAME_BUFFERS_H
