/*
 * Upright rectangles are turned into the frames' stored orientation, grouped there into areas with
 * a margin, and each area and its rectangles are turned back upright for the caller, who gets the
 * areas in the order GroupIntoAreas gives them.
 */
#include "cli/jobs/video_areas.h"

#include <algorithm>

#include "cli/media/rotation.h"
#include "cli/temporal/temporal_stage.h"

namespace pelloran {

namespace {

// Converts the width/height rectangle to corner form for TurnRect and back again; w x h is the
// picture the rectangle lies in before the turn.
PictureRect Turned(const PictureRect &rect, int clockwise, int w, int h) {
  const WorkRectangle box =
      TurnRect(WorkRectangle{rect.x, rect.y, rect.x + rect.w, rect.y + rect.h}, clockwise, w, h);
  return PictureRect{box.x0, box.y0, box.width(), box.height()};
}

}  // namespace

std::vector<FrameArea> VideoAreas(const std::vector<PictureRect> &rects, const VideoInfo &info,
                                  int chromaW, int chromaH, int window) {
  std::vector<PictureRect> stored;
  for (const PictureRect &rect : rects) {
    stored.push_back(
        Turned(rect, UndoTurn(info.rotation), info.displayWidth(), info.displayHeight()));
  }
  // A temporal stage (window above zero) gets the larger of the two margins, so its areas never
  // come out smaller than the module's own.
  const int margin = window > 0 ? std::max(kAreaMargin, kMotionMargin) : kAreaMargin;
  std::vector<FrameArea> areas;
  for (const FrameArea &storedArea :
       GroupIntoAreas(stored, info.width, info.height, chromaW, chromaH, margin)) {
    // The box is turned upright, so the area carries the upright frame size alongside it.
    FrameArea area{TurnRect(storedArea.area, info.rotation, info.width, info.height),
                   {},
                   info.displayWidth(),
                   info.displayHeight()};
    for (const PictureRect &rect : storedArea.rects) {
      area.rects.push_back(Turned(rect, info.rotation, info.width, info.height));
    }
    areas.push_back(area);
  }
  return areas;
}

}  // namespace pelloran
