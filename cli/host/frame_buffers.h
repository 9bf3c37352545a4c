// The host's frame buffers: geometry with spare columns and rows, and the
// conversion of a picture into and out of them.
#ifndef PELLORAN_CLI_HOST_FRAME_BUFFERS_H
#define PELLORAN_CLI_HOST_FRAME_BUFFERS_H

#include <cstdint>

#include "cli/media/rgb_image.h"
#include "host/filter.h"

namespace pelloran {

struct FrameGeometry {
  int w = 0;
  int h = 0;
  int maxW = 0;
  int maxH = 0;
  int64_t capacity() const { return static_cast<int64_t>(maxW) * maxH; }
};

// Rows and columns are rounded up to a multiple of 16 with at least one spare
// column and row, as editors size their buffers.
inline constexpr int kBufferAlignment = 16;
FrameGeometry PaddedGeometry(int w, int h);

// Spare columns and rows hold mid grey (2048, 0, 0). No 8-bit colour converts
// to it (grey levels 127 and 128 give y 2040 and 2056), so a diagonal run that
// reaches the frame's edge meets a pixel that neither continues it nor ends it
// in black: nothing beyond the edge can make text out of the frame's content.
inline constexpr PIXEL_YC kSparePixel = {2048, 0, 0};

// Fills the whole buffer: the frame converted from `image`, spare pixels set.
// Large frames are converted on a few threads.
void ImageToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer);
// The same for buffer rows firstRow up to endRow (exclusive).
void ImageRowsToYc(const RgbImage &image, const FrameGeometry &geometry, PIXEL_YC *buffer,
                   int firstRow, int endRow);

// Converts the frame back into `image`'s colour channels; its alpha stays.
void YcToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image);
void YcRowsToImage(const PIXEL_YC *buffer, const FrameGeometry &geometry, RgbImage &image,
                   int firstRow, int endRow);

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_FRAME_BUFFERS_H
