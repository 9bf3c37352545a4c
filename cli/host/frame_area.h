// The part of a picture that is converted and lent to the module: the work
// rectangle and everything around it that the module, the lossy stage and
// the conversions read. The rest of the picture never leaves its decoded form.
#ifndef PELLORAN_CLI_HOST_FRAME_AREA_H
#define PELLORAN_CLI_HOST_FRAME_AREA_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "cli/host/picture_rect.h"
#include "cli/host/work_rectangle.h"

namespace pelloran {

// Pixels around the rectangle that the area takes in. What reads farthest:
// a diagonal run reaches 13 pixels down and right, the walk that tells a dark
// area's edge from a shadow 14 up and left, the fill 7 around; the background
// lent as the border on the picture's edges is a median over 16-pixel blocks
// sampled 16 pixels to either side (32 from the rectangle's neighbours); and
// where the area cuts a chroma-subsampled picture, the interpolation of its
// chroma differs from the whole picture's within 4 pixels of the cut. Inside
// the margin, the module and the stage see exactly what they would see on the
// whole picture.
inline constexpr int kAreaMargin = 32;

// Where an area starts: a multiple of this many pixels across, so that its
// rows start on a 16-byte boundary of 8-bit planes, and a multiple of the
// chroma's height down.
inline constexpr int kAreaColumnAlignment = 16;

struct FrameArea {
  WorkRectangle area;              // in the picture
  std::vector<PictureRect> rects;  // the rectangles inside it, in the picture, in call order
  int pictureW = 0;
  int pictureH = 0;

  int width() const { return area.width(); }
  int height() const { return area.height(); }
  // The rectangles in the area's own coordinates.
  std::vector<PictureRect> RectsInArea() const {
    std::vector<PictureRect> moved = rects;
    for (PictureRect &rect : moved) {
      rect.x -= area.x0;
      rect.y -= area.y0;
    }
    return moved;
  }
};

// The area around `rects` in a pictureW x pictureH picture whose chroma
// samples cover chromaW x chromaH pixels: the box around the rectangles
// grown by `margin` (kAreaMargin or more), its start aligned down and its end
// up (or to the picture's edge), within the picture.
inline WorkRectangle AreaAround(const std::vector<PictureRect> &rects, int pictureW, int pictureH,
                                int chromaW, int chromaH, int margin = kAreaMargin) {
  WorkRectangle box{pictureW, pictureH, 0, 0};
  for (const PictureRect &rect : rects) {
    box.x0 = std::min(box.x0, rect.x);
    box.y0 = std::min(box.y0, rect.y);
    box.x1 = std::max(box.x1, rect.x + rect.w);
    box.y1 = std::max(box.y1, rect.y + rect.h);
  }
  const int alignX = std::max(chromaW, kAreaColumnAlignment);
  const int alignY = std::max(1, chromaH);
  const auto down = [](int value, int step) { return value / step * step; };
  const auto up = [](int value, int step) { return (value + step - 1) / step * step; };
  return WorkRectangle{std::max(0, down(box.x0 - margin, alignX)),
                       std::max(0, down(box.y0 - margin, alignY)),
                       std::min(pictureW, up(box.x1 + margin, std::max(1, chromaW))),
                       std::min(pictureH, up(box.y1 + margin, alignY))};
}

inline bool Overlap(const WorkRectangle &a, const WorkRectangle &b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// The rectangles of a run, in call order, grouped into areas: rectangles
// whose areas would overlap share one, so that every call sees what the
// calls before it repainted, as on the whole picture.
inline std::vector<FrameArea> GroupIntoAreas(const std::vector<PictureRect> &rects, int pictureW,
                                             int pictureH, int chromaW, int chromaH,
                                             int margin = kAreaMargin) {
  // Each group holds indexes into `rects`, kept ascending: the call order.
  std::vector<std::vector<size_t>> groups;
  std::vector<WorkRectangle> boxes;
  const auto rectsOf = [&rects](const std::vector<size_t> &group) {
    std::vector<PictureRect> members;
    for (const size_t index : group) members.push_back(rects[index]);
    return members;
  };
  for (size_t index = 0; index < rects.size(); ++index) {
    std::vector<size_t> joined{index};
    WorkRectangle box = AreaAround({rects[index]}, pictureW, pictureH, chromaW, chromaH, margin);
    // Joining two areas grows the box, which may then reach a third.
    for (size_t other = 0; other < groups.size();) {
      if (!Overlap(boxes[other], box)) {
        ++other;
        continue;
      }
      joined.insert(joined.end(), groups[other].begin(), groups[other].end());
      std::sort(joined.begin(), joined.end());
      box = AreaAround(rectsOf(joined), pictureW, pictureH, chromaW, chromaH, margin);
      groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(other));
      boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(other));
      other = 0;
    }
    groups.push_back(joined);
    boxes.push_back(box);
  }
  std::vector<FrameArea> areas;
  for (size_t group = 0; group < groups.size(); ++group) {
    areas.push_back(FrameArea{boxes[group], rectsOf(groups[group]), pictureW, pictureH});
  }
  return areas;
}

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_FRAME_AREA_H
