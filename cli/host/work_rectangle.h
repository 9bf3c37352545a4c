// The rectangle the module works on, in picture coordinates, half-open:
// columns x0 .. x1 - 1 of rows y0 .. y1 - 1.
#ifndef PELLORAN_CLI_HOST_WORK_RECTANGLE_H
#define PELLORAN_CLI_HOST_WORK_RECTANGLE_H

#include <cstdint>

namespace pelloran {

struct WorkRectangle {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  int width() const { return empty() ? 0 : x1 - x0; }
  int height() const { return empty() ? 0 : y1 - y0; }
  int64_t area() const { return static_cast<int64_t>(width()) * height(); }
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_HOST_WORK_RECTANGLE_H
