// An area of decoded YUV frames, turned into 8-bit RGB and back: the only
// pixels of a YUV video that leave their decoded form. Pixels written back
// are those that changed in RGB; each takes its new luma, and a chroma sample
// changes only where a pixel it covers did. Everything else of the frame,
// inside the area too, stays as decoded, bit for bit.
#ifndef PELLORAN_CLI_MEDIA_YUV_AREA_H
#define PELLORAN_CLI_MEDIA_YUV_AREA_H

#include <cstdint>
#include <vector>

#include "cli/host/work_rectangle.h"
#include "cli/media/ffmpeg_support.h"
#include "cli/media/frame_pool.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

// Planar YUV without alpha, 8 to 16 bits a sample in native byte order: what
// H.264, HEVC and most lossy codecs decode to.
bool YuvAreaSupports(AVPixelFormat format);

// How many pixels across and down one chroma sample covers in `format`.
int ChromaWidth(AVPixelFormat format);
int ChromaHeight(AVPixelFormat format);

class YuvArea {
 public:
  // `area` lies inside width x height frames of `format`, starting on a
  // chroma sample and ending on one or at the frame's edge. `matrix` and
  // `range` are the stream's; a frame that states its own is taken as it says.
  YuvArea(AVPixelFormat format, int width, int height, AVColorSpace matrix, AVColorRange range,
          const WorkRectangle &area);
  YuvArea(const YuvArea &) = delete;
  YuvArea &operator=(const YuvArea &) = delete;
  YuvArea(YuvArea &&) = default;
  YuvArea &operator=(YuvArea &&) = default;

  const WorkRectangle &area() const { return area_; }

  // The area of `frame` as RGB, the way the whole frame would be converted.
  // For one thread at a time, as is WriteChanged (each has its own scaler).
  void ToRgb(const AVFrame &frame, RgbImage &rgb);

  // Writes into `frame` the pixels where `after` differs from `before` (both
  // the area in RGB, `before` as ToRgb gave it), making the frame writable
  // first if anything changed. Returns the pixels written. Throws CliError
  // when the frame cannot be made writable.
  int64_t WriteChanged(const RgbImage &before, const RgbImage &after, AVFrame &frame);

 private:
  void SetColorimetry(const AVFrame &frame);

  AVPixelFormat format_;
  int frameW_, frameH_;
  AVColorSpace streamMatrix_;
  AVColorRange streamRange_;
  WorkRectangle area_;
  int chromaShiftX_ = 0, chromaShiftY_ = 0;
  int sampleBytes_ = 1;
  SwsContextPtr toRgb_;
  SwsContextPtr toYuv_;
  AVColorSpace matrix_ = AVCOL_SPC_NB;  // what the scalers are set to
  AVColorRange range_ = AVCOL_RANGE_NB;
  AvFramePtr converted_;  // the area back in YUV
  std::vector<uint8_t> changed_;
  std::vector<uint8_t> padded_;  // the RGB written back, as swscale reads it
  FramePool copies_;             // for frames the decoder still holds
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_YUV_AREA_H
