// Synthetic frames for the benchmarks: photo-like content, shadowed text, flat colour.
#ifndef PELLORAN_BENCH_BENCH_FRAMES_H
#define PELLORAN_BENCH_BENCH_FRAMES_H

#include <array>
#include <vector>

#include "host/filter.h"

namespace pelloran::bench {

struct FrameGeometry {
  const char *name;
  int w, h;        // the frame
  int maxW, maxH;  // the host's buffers
};

enum class Content {
  kChatLog,    // lines of shadowed text in a log box over photo-like noise
  kNatural,    // photo-like content, no text
  kFlat,       // one non-black colour over the whole buffer
  kDenseText,  // shadowed text everywhere, most of any rectangle marked
};

const char *ContentName(Content content);

// The log box: where the chat log is drawn and where the small rectangle is placed.
struct LogBox {
  int x, y, w, h;
};
LogBox LogBoxOf(const FrameGeometry &geometry);

// max_w * max_h pixels; spare columns and rows hold black except for flat content.
std::vector<PIXEL_YC> MakeFrame(const FrameGeometry &geometry, Content content);

}  // namespace pelloran::bench

#endif  // PELLORAN_BENCH_BENCH_FRAMES_H
