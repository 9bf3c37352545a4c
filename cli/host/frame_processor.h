// Runs the module on pictures of one size: converts each to the host's
// buffers, makes the one func_proc call and converts the result back.
#ifndef PELLORAN_CLI_HOST_FRAME_PROCESSOR_H
#define PELLORAN_CLI_HOST_FRAME_PROCESSOR_H

#include <array>
#include <optional>
#include <vector>

#include "cli/host/filter_host.h"
#include "cli/host/frame_buffers.h"
#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

class FrameProcessor {
 public:
  FrameProcessor(FilterHost &host, int w, int h);

  // Shows the module one blank frame of this size with its default values,
  // as an editor does before the user moves the bars, so that a module which
  // fits its ranges to the frame has done so. Then sets the rectangle (the
  // first four track bars), the check box and is_saving, and checks every
  // track value against its range. Throws CliError with kExitUsage.
  void PlaceRectangle(const std::optional<std::array<int, 4>> &rect, bool preview);

  // Filters `image` in place; its alpha stays as it was. Throws CliError if
  // the module moves its ranges past a track value during the call.
  void Process(RgbImage &image, int frameIndex, int frameCount);

  // The module's call alone, on a frame already converted into `edit` (a
  // buffer of geometry().capacity() pixels); the scratch buffer is this
  // processor's. For callers that convert on other threads.
  void Filter(PIXEL_YC *edit, int frameIndex, int frameCount);

  const FrameGeometry &geometry() const { return geometry_; }

  // The rectangle the module works on with the current track values, clipped
  // on the right and bottom as the module clips it.
  WorkRectangle workRectangle() const;

  // The scratch buffer as the module left it after the last call: its marks.
  const PIXEL_YC *marks() const { return temp_.data(); }

 private:
  FilterHost &host_;
  FrameGeometry geometry_;
  std::vector<PIXEL_YC> edit_;
  std::vector<PIXEL_YC> temp_;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_FRAME_PROCESSOR_H
