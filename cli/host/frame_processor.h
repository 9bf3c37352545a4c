// Runs the module on pictures of one size: converts each into the frame lent
// to the module (the picture inside a border, see frame_buffers.h), makes the
// one func_proc call and converts the result back. Everything a caller passes
// or gets is in picture coordinates.
#ifndef PELLORAN_CLI_HOST_FRAME_PROCESSOR_H
#define PELLORAN_CLI_HOST_FRAME_PROCESSOR_H

#include <cstdint>
#include <vector>

#include "cli/host/filter_host.h"
#include "cli/host/frame_buffers.h"
#include "cli/host/picture_rect.h"
#include "cli/host/work_rectangle.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

// Whether the module marked the pixel whose scratch-buffer value is `pixel`:
// it leaves the mark value (4096, 0, 0) there, and (0, 0, 0) elsewhere.
inline bool IsModuleMark(const PIXEL_YC &pixel) {
  return pixel.y == 4096 && pixel.cb == 0 && pixel.cr == 0;
}

class FrameProcessor {
 public:
  // The pictures are pictureW x pictureH; `origin` places them in a larger
  // picture when they are an area of it (see PictureOrigin).
  FrameProcessor(FilterHost &host, int pictureW, int pictureH, PictureOrigin origin = {});

  // Shows the module one blank frame of this size with its default values,
  // as an editor does before the user moves the bars, so that a module which
  // fits its ranges to the frame has done so. Then sets the rectangle (the
  // first four track bars, moved by the border), the check box and is_saving.
  // `rect` must lie inside the picture and not be empty: the caller clips it.
  // The track values may exceed the maxima in the module's table, which only
  // bound an editor's bars: the module computes with any rectangle inside its
  // frame. Throws CliError with kExitUsage if another track bar's default is
  // outside its range.
  void PlaceRectangle(const PictureRect &rect, bool preview);
  // Several rectangles, none overlapping another: each frame then gets one
  // call per rectangle, in this order, on the same frame, and marks() holds
  // the marks of all of them. Not for a preview.
  void PlaceRectangles(const std::vector<PictureRect> &rects);

  // Filters `image` in place; its alpha stays as it was. Returns the pixels repainted.
  int64_t Process(RgbImage &image, int frameIndex, int frameCount);

  // The three steps of Process, for callers that convert on other threads:
  // the picture into `edit` (a buffer of geometry().capacity() pixels), the
  // module's call on it with this processor's scratch buffer, and back.
  void ToModuleFrame(const RgbImage &image, PIXEL_YC *edit) const;
  // Returns how many of the rectangle's pixels the module marked, which are
  // the pixels it repainted. Throws CliError if the module moves the range of
  // a track bar the command does not set past its value during the call.
  int64_t Filter(PIXEL_YC *edit, int frameIndex, int frameCount);
  void FromModuleFrame(const PIXEL_YC *edit, RgbImage &image) const;

  // The buffers' geometry: the picture's pixel (column, row) is at
  // geometry().PictureIndex(column, row) in `edit` and in marks().
  const FrameGeometry &geometry() const { return geometry_; }
  // A buffer of geometry().capacity() pixels for ToModuleFrame and Filter:
  // Process's own, which a caller that does not call Process may use.
  PIXEL_YC *edit() { return edit_.data(); }

  // The rectangle the module works on, in picture coordinates: the one placed,
  // or the box around all of them.
  WorkRectangle workRectangle() const;

  // The scratch buffer as the module left it after the last call: its marks;
  // with several rectangles, the marks of each call inside its rectangle.
  const PIXEL_YC *marks() const { return rects_.size() > 1 ? allMarks_.data() : temp_.data(); }

 private:
  int64_t CountMarks(const PictureRect &rect) const;
  void SetRectangleTracks(const PictureRect &rect);

  FilterHost &host_;
  FrameGeometry geometry_;
  std::vector<PictureRect> rects_;
  PictureOrigin origin_;
  BorderSides rectSides_ = kNoSide;
  std::vector<PIXEL_YC> edit_;
  std::vector<PIXEL_YC> temp_;
  std::vector<PIXEL_YC> allMarks_;  // with several rectangles
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_FRAME_PROCESSOR_H
