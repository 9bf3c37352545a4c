#include "cli/find/text_finder.h"

#include <algorithm>
#include <utility>

#include "cli/cli_error.h"
#include "cli/host/frame_processor.h"
#include "cli/interrupt.h"
#include "cli/restore/lossy_stage.h"

namespace pelloran {

namespace {

// A pixel is text when the module marked it in this share of the frames
// looked at (1 in kSparseShare, and in two frames at least) or more: a log
// marks its pixels in every frame it shows, natural content now here, now there.
constexpr int kSparseShare = 20;
// ... and when at least this many of its eight neighbours are text too: a
// stroke's marks lie in lines, natural specks alone or in pairs.
constexpr int kDenseNeighbours = 2;
// Dense marks this close join into one area (the gaps between letters and
// between the lines of a log); a group of fewer dense marks is not text.
constexpr int kJoinReach = 3;
constexpr int kMinTextMarks = 12;
// Frames a search decodes on to reach the next frame it looks at, rather than
// seeking to its keyframe.
constexpr int kForwardReachFrames = 48;

// Boxes this close or closer merge: the lines and paragraphs of one log.
constexpr int kMergeGap = 12;

// How far from black a shadow's channels lie on lossy input, per level of
// --tolerance: the lossy stage takes shadows within twice the tolerance in luma.
constexpr int kShadowLevelsPerTolerance = 2;

// Half-open box: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
struct Box {
  int x0, y0, x1, y1;
  int64_t area() const { return static_cast<int64_t>(x1 - x0) * (y1 - y0); }
};

// Pixels between two boxes, horizontally or vertically, whichever is more;
// negative when they overlap.
int Gap(const Box &a, const Box &b) {
  return std::max({a.x0 - b.x1, b.x0 - a.x1, a.y0 - b.y1, b.y0 - a.y1});
}

Box Union(const Box &a, const Box &b) {
  return Box{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
             std::max(a.y1, b.y1)};
}

// Merges boxes (and their pixel counts) until no two lie `gap` pixels apart or closer.
void MergeClose(std::vector<std::pair<Box, int64_t>> &boxes, int gap) {
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t a = 0; a < boxes.size() && !merged; ++a) {
      for (size_t b = a + 1; b < boxes.size(); ++b) {
        if (Gap(boxes[a].first, boxes[b].first) > gap) continue;
        boxes[a].first = Union(boxes[a].first, boxes[b].first);
        boxes[a].second += boxes[b].second;
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(b));
        merged = true;
        break;
      }
    }
  }
}

// Every pixel within `reach` (a square) of a set pixel of `mask`, set.
std::vector<uint8_t> Dilate(const std::vector<uint8_t> &mask, int w, int h, int reach) {
  std::vector<uint8_t> rows(mask.size(), 0), result(mask.size(), 0);
  for (int y = 0; y < h; ++y) {
    const uint8_t *in = mask.data() + static_cast<size_t>(y) * w;
    uint8_t *out = rows.data() + static_cast<size_t>(y) * w;
    int last = -reach - 1;  // the last set column seen
    for (int x = 0; x < std::min(w, reach); ++x)
      if (in[x]) last = x;
    for (int x = 0; x < w; ++x) {
      if (x + reach < w && in[x + reach]) last = x + reach;
      out[x] = last >= x - reach ? 1 : 0;
    }
  }
  for (int x = 0; x < w; ++x) {
    int last = -reach - 1;
    for (int y = 0; y < std::min(h, reach); ++y)
      if (rows[static_cast<size_t>(y) * w + x]) last = y;
    for (int y = 0; y < h; ++y) {
      if (y + reach < h && rows[static_cast<size_t>(y + reach) * w + x]) last = y + reach;
      result[static_cast<size_t>(y) * w + x] = last >= y - reach ? 1 : 0;
    }
  }
  return result;
}

// Runs the module over whole pictures of one size and adds up its marks.
class FrameLooker {
 public:
  FrameLooker(FilterHost &host, int pictureW, int pictureH, std::optional<int> tolerance,
              FindResult &result)
      : processor_(host, pictureW, pictureH),
        edit_(static_cast<size_t>(processor_.geometry().capacity())),
        result_(result) {
    processor_.PlaceRectangle(PictureRect{0, 0, pictureW, pictureH}, false);
    if (tolerance) {
      stage_.emplace(processor_.geometry(), processor_.workRectangle(), *tolerance);
      darkest_ = *tolerance * kShadowLevelsPerTolerance;
    }
    result_.counts.pictureW = pictureW;
    result_.counts.pictureH = pictureH;
    result_.counts.counts.assign(static_cast<size_t>(pictureW) * pictureH, 0);
    result_.counts.shadowCounts.assign(static_cast<size_t>(pictureW) * pictureH, 0);
  }

  void Look(const RgbImage &picture, int frameIndex, int frameCount) {
    ThrowIfInterrupted();
    processor_.ToModuleFrame(picture, edit_.data());
    if (stage_) stage_->Prepare(edit_.data());
    processor_.Filter(edit_.data(), frameIndex, frameCount);
    // Kept from frame to frame: a fresh map of a large picture costs more than filling it.
    MarkMap &marks = marks_;
    if (stage_) {
      stage_->TakeMarks(processor_.marks(), marks);
      stage_->DropNaturalMarks(picture, marks);
    } else {
      ReadMarks(marks);
      // Exact colours do not make natural content look any less like text:
      // a letterbox band's edge is a glyph and its shadow to the module too.
      DropNaturalMarks(picture, kDefaultTolerance * kDarkLevelsPerTolerance, marks);
    }
    // The text's box holds its shadow too: the black pixel down-right of a
    // marked one (a marked pixel may itself be the shadow of a thin stroke).
    const int w = picture.width, h = picture.height;
    MarkCounts &counts = result_.counts;
    for (int y = 0; y + 1 < h; ++y) {
      for (int x = 0; x + 1 < w; ++x) {
        if (marks.marked[static_cast<size_t>(y) * w + x] == 0) continue;
        const size_t shadow = static_cast<size_t>(y + 1) * w + x + 1;
        const uint8_t *below = picture.row(y + 1) + static_cast<size_t>(x + 1) * picture.channels;
        if (marks.marked[shadow] == 0 && std::max({below[0], below[1], below[2]}) <= darkest_) {
          ++counts.shadowCounts[shadow];
        }
      }
    }
    ++counts.framesLooked;
    std::vector<int32_t> &where = counts.marksOfFrame.emplace_back();
    where.reserve(static_cast<size_t>(marks.count));
    for (size_t index = 0; index < marks.marked.size(); ++index) {
      if (marks.marked[index] == 0) continue;
      ++counts.counts[index];
      where.push_back(static_cast<int32_t>(index));
    }
    if (marks.count > mostMarks_) {
      mostMarks_ = marks.count;
      result_.mostTextFrame = picture;
      result_.mostTextMarks = marks.marked;
    }
  }

 private:
  void ReadMarks(MarkMap &marks) const {
    const FrameGeometry &geometry = processor_.geometry();
    const int w = geometry.pictureW(), h = geometry.pictureH();
    marks.rect = WorkRectangle{0, 0, w, h};
    marks.marked.assign(static_cast<size_t>(w) * h, 0);
    marks.count = 0;
    uint8_t *target = marks.marked.data();
    for (int row = 0; row < h; ++row) {
      const PIXEL_YC *line = processor_.marks() + geometry.PictureIndex(0, row);
      for (int column = 0; column < w; ++column, ++target) {
        *target = IsModuleMark(line[column]) ? 1 : 0;
        marks.count += *target;
      }
    }
  }

  FrameProcessor processor_;
  std::optional<LossyStage> stage_;
  std::vector<PIXEL_YC> edit_;
  FindResult &result_;
  MarkMap marks_;
  int64_t mostMarks_ = 0;
  int darkest_ = 0;  // the lightest level a shadow's channels reach
};

// The next video frame; false at the end.
bool NextFrame(VideoReader &reader) {
  for (;;) {
    const VideoReader::Item item = reader.Next();
    if (item == VideoReader::Item::kFrame) return true;
    if (item == VideoReader::Item::kEnd) return false;
  }
}

void Conclude(FindResult &result, int margin) {
  result.areas = GroupTextAreas(result.counts, margin);
  result.textPixels = 0;
  for (const TextArea &area : result.areas) result.textPixels += area.textPixels;
  // A frame held text when enough of its marks lie in the areas: natural
  // specks elsewhere do not count.
  MarkCounts &counts = result.counts;
  counts.framesWithText = 0;
  for (const std::vector<int32_t> &where : counts.marksOfFrame) {
    int inAreas = 0;
    for (const int32_t index : where) {
      const int x = index % counts.pictureW, y = index / counts.pictureW;
      for (const TextArea &area : result.areas) {
        const PictureRect &r = area.rect;
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) {
          ++inAreas;
          break;
        }
      }
    }
    if (inAreas >= kMinTextMarks) ++counts.framesWithText;
  }
}

}  // namespace

std::vector<TextArea> GroupTextAreas(const MarkCounts &counts, int margin) {
  const int w = counts.pictureW, h = counts.pictureH;
  if (counts.framesLooked == 0 || w <= 0 || h <= 0) return {};
  // Of two frames or more, text shows in two at least: a single frame's
  // specks can line up like a stroke.
  const int minFrames = counts.framesLooked == 1
                            ? 1
                            : std::max(2, (counts.framesLooked + kSparseShare - 1) / kSparseShare);
  const size_t size = static_cast<size_t>(w) * h;
  std::vector<uint8_t> text(size, 0), dense(size, 0);
  for (size_t index = 0; index < size; ++index) text[index] = counts.counts[index] >= minFrames;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t index = static_cast<size_t>(y) * w + x;
      if (!text[index]) continue;
      int neighbours = -1;  // the pixel itself is counted below
      for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
          neighbours += text[static_cast<size_t>(ny) * w + nx];
        }
      }
      dense[index] = neighbours >= kDenseNeighbours;
    }
  }
  // The marks a box takes in: dense ones and those next to one (a stroke's
  // ends), not the lone specks that lie near text by chance; and their shadows.
  std::vector<uint8_t> boxed(size, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t index = static_cast<size_t>(y) * w + x;
      if (!text[index]) continue;
      for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1) && !boxed[index]; ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
          if (dense[static_cast<size_t>(ny) * w + nx]) boxed[index] = 1;
        }
      }
    }
  }
  for (int y = h - 1; y > 0; --y) {
    for (int x = w - 1; x > 0; --x) {
      const size_t index = static_cast<size_t>(y) * w + x;
      if (counts.shadowCounts[index] >= minFrames &&
          boxed[index - static_cast<size_t>(w) - 1] == 1) {
        boxed[index] = 2;
      }
    }
  }
  const std::vector<uint8_t> joined = Dilate(dense, w, h, kJoinReach);

  // Areas: 8-connected groups of the joined mask, each with the box of the
  // text pixels in it.
  std::vector<int32_t> label(size, -1);
  std::vector<std::pair<Box, int64_t>> boxes;
  std::vector<size_t> pending;
  for (size_t start = 0; start < size; ++start) {
    if (!joined[start] || label[start] >= 0) continue;
    const int32_t id = static_cast<int32_t>(boxes.size());
    Box box{w, h, 0, 0};
    int64_t textPixels = 0, densePixels = 0;
    pending.assign(1, start);
    label[start] = id;
    while (!pending.empty()) {
      const size_t index = pending.back();
      pending.pop_back();
      const int y = static_cast<int>(index / w), x = static_cast<int>(index % w);
      if (boxed[index] != 0) box = Union(box, Box{x, y, x + 1, y + 1});
      if (boxed[index] == 1) {
        ++textPixels;
        densePixels += dense[index];
      }
      for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
          const size_t neighbour = static_cast<size_t>(ny) * w + nx;
          if (!joined[neighbour] || label[neighbour] >= 0) continue;
          label[neighbour] = id;
          pending.push_back(neighbour);
        }
      }
    }
    boxes.emplace_back(box, densePixels >= kMinTextMarks ? textPixels : 0);
  }
  boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                             [](const std::pair<Box, int64_t> &box) { return box.second == 0; }),
              boxes.end());
  MergeClose(boxes, kMergeGap);
  for (auto &[box, pixels] : boxes) {
    box = Box{std::max(0, box.x0 - margin), std::max(0, box.y0 - margin),
              std::min(w, box.x1 + margin), std::min(h, box.y1 + margin)};
  }
  // Padded boxes that overlap become one, so that erasing each in turn never
  // goes over a pixel twice.
  MergeClose(boxes, -1);
  // The area with the most and densest text first: on lossy pictures dark
  // natural content can give a box with as many marks as the log's, spread
  // over a larger area.
  const auto score = [](const std::pair<Box, int64_t> &box) {
    return static_cast<double>(box.second) * static_cast<double>(box.second) /
           static_cast<double>(std::max<int64_t>(1, box.first.area()));
  };
  std::sort(boxes.begin(), boxes.end(),
            [&](const auto &a, const auto &b) { return score(a) > score(b); });
  std::vector<TextArea> areas;
  for (const auto &[box, pixels] : boxes) {
    areas.push_back(
        TextArea{PictureRect{box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0}, pixels});
  }
  return areas;
}

FindResult FindTextInPicture(FilterHost &host, const RgbImage &picture,
                             std::optional<int> tolerance, int margin) {
  FindResult result;
  FrameLooker looker(host, picture.width, picture.height, tolerance, result);
  looker.Look(picture, 0, 1);
  Conclude(result, margin);
  return result;
}

FindResult FindTextInVideo(FilterHost &host, VideoReader &reader, std::optional<int> tolerance,
                           int margin, int64_t firstFrame, int64_t endFrame) {
  const VideoInfo &info = reader.info();
  FindResult result;
  FrameLooker looker(host, info.displayWidth(), info.displayHeight(), tolerance, result);
  int64_t frames = info.frameCount;
  if (frames <= 0 && info.duration > 0 && info.frameRate.num > 0) {
    frames = av_rescale_q(info.duration, AV_TIME_BASE_Q, av_inv_q(info.frameRate));
  }
  const int frameCount = static_cast<int>(std::min<int64_t>(frames, INT32_MAX));
  const int64_t first = std::clamp<int64_t>(firstFrame, 0, std::max<int64_t>(frames - 1, 0));
  const int64_t end = endFrame > first ? std::min(endFrame, frames) : frames;
  const int64_t span = end - first;
  if (span > 0 && info.frameRate.num > 0 && info.seekable) {
    const int64_t looks = std::min<int64_t>(span, kMaxFramesLooked);
    // Within half a frame of its time, as --frame picks a frame.
    const AVRational halfFrame{info.frameRate.den, 2 * info.frameRate.num};
    const int64_t frameStep =
        std::max<int64_t>(1, av_rescale_q(1, av_inv_q(info.frameRate), info.timeBase));
    const int64_t forwardReach = kForwardReachFrames * frameStep;
    const auto lookAt = [&] {
      const int64_t index = av_rescale_q(reader.framePts() - info.videoStart, info.timeBase,
                                         av_inv_q(info.frameRate));
      looker.Look(reader.frame(), static_cast<int>(std::clamp<int64_t>(index, 0, INT32_MAX)),
                  frameCount);
    };
    int64_t previousPts = AV_NOPTS_VALUE;
    for (int64_t look = 0; look < looks; ++look) {
      const int64_t wanted = first + look * span / looks + span / looks / 2;
      const int64_t earliest = info.videoStart + av_rescale_q(std::max<int64_t>(0, 2 * wanted - 1),
                                                              halfFrame, info.timeBase);
      const int64_t latest =
          info.videoStart + av_rescale_q(2 * wanted + 1, halfFrame, info.timeBase) - 1;
      // Near ahead: decoding on costs less than a seek. Far: the keyframe
      // before the frame wanted stands in for it, which costs one decode; a
      // keyframe already looked at is decoded on from only when the frame
      // wanted is near it, and otherwise passed over.
      bool near = previousPts != AV_NOPTS_VALUE && reader.framePts() < earliest &&
                  earliest - reader.framePts() <= forwardReach;
      if (!near) {
        if (!reader.SeekBefore(std::max(earliest, latest), 1)) {
          if (!reader.DecodeFrameAt(earliest, std::max(earliest, latest))) break;
        } else if (!NextFrame(reader)) {
          break;
        }
        if (previousPts == AV_NOPTS_VALUE || reader.framePts() > previousPts) {
          previousPts = reader.framePts();
          lookAt();
          continue;
        }
        near = reader.framePts() < earliest && earliest - reader.framePts() <= forwardReach;
        if (!near) continue;
      }
      reader.SkipPicturesBefore(earliest);
      bool ended = false;
      while (reader.framePts() < earliest && !ended) ended = !NextFrame(reader);
      reader.SkipPicturesBefore(AV_NOPTS_VALUE);
      if (ended) break;
      if (reader.framePts() <= previousPts) continue;
      previousPts = reader.framePts();
      lookAt();
    }
  } else {
    // Nothing to seek by: the first frames, as many as a search looks at.
    while (result.counts.framesLooked < kMaxFramesLooked) {
      const VideoReader::Item item = reader.Next();
      if (item == VideoReader::Item::kEnd) break;
      if (item != VideoReader::Item::kFrame) continue;
      looker.Look(reader.frame(), static_cast<int>(reader.framesDecoded() - 1), frameCount);
    }
  }
  if (result.counts.framesLooked == 0)
    throw CliError(reader.path() + ": no frame could be decoded");
  Conclude(result, margin);
  return result;
}

RgbImage FoundTextPicture(const FindResult &result) {
  RgbImage picture = result.mostTextFrame;
  if (picture.width == 0) return picture;
  const int w = picture.width, h = picture.height, channels = picture.channels;
  const auto paint = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t *pixel = picture.row(y) + static_cast<size_t>(x) * channels;
    pixel[0] = r;
    pixel[1] = g;
    pixel[2] = b;
    if (channels == 4) pixel[3] = 255;
  };
  // Marks in magenta, half over what lies beneath, so the glyphs still show.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!result.mostTextMarks[static_cast<size_t>(y) * w + x]) continue;
      const uint8_t *pixel = picture.row(y) + static_cast<size_t>(x) * channels;
      paint(x, y, static_cast<uint8_t>((pixel[0] + 255) / 2), static_cast<uint8_t>(pixel[1] / 2),
            static_cast<uint8_t>((pixel[2] + 255) / 2));
    }
  }
  // Each area's outline, on its own outermost pixels, in green and black
  // dashes that show over light and dark backgrounds alike.
  for (const TextArea &area : result.areas) {
    const PictureRect &rect = area.rect;
    const auto outline = [&](int x, int y) {
      const bool dash = ((x + y) / 4) % 2 == 0;
      paint(x, y, 0, dash ? 255 : 0, 0);
    };
    for (int x = rect.x; x < rect.x + rect.w; ++x) {
      outline(x, rect.y);
      outline(x, rect.y + rect.h - 1);
    }
    for (int y = rect.y; y < rect.y + rect.h; ++y) {
      outline(rect.x, y);
      outline(rect.x + rect.w - 1, y);
    }
  }
  return picture;
}

}  // namespace pelloran
