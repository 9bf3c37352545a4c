// Finds where overlay text lies in a picture or video, for --find and
// --rect auto: the module runs over the whole picture of a few frames spread
// over the video, exactly as an erasing run calls it, and the marks it leaves
// in its scratch buffer are counted per pixel and grouped into areas.
#ifndef PELLORAN_CLI_FIND_TEXT_FINDER_H
#define PELLORAN_CLI_FIND_TEXT_FINDER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/host/filter_host.h"
#include "cli/host/picture_rect.h"
#include "cli/media/rgb_image.h"
#include "cli/media/video_reader.h"

namespace pelloran {

// Frames a search looks at, at most: enough to see a log that shows up for a
// part of the video, few enough to take seconds on a long one.
inline constexpr int kMaxFramesLooked = 120;
inline constexpr int kDefaultFindMargin = 4;
inline constexpr int kMaxFindMargin = 1000;

// An area that holds lines of text in one frame alone, unpadded.
struct FrameTextLines {
  PictureRect rect;
  int64_t textPixels = 0;
  int lineHeight = 0;
};

// How often the module marked each pixel of a pictureW x pictureH picture,
// over `framesLooked` frames.
struct MarkCounts {
  int pictureW = 0;
  int pictureH = 0;
  int framesLooked = 0;
  int framesWithText = 0;                          // with marks in the areas found, once they are
  std::vector<uint16_t> counts;                    // rows of pictureW
  std::vector<std::vector<int32_t>> marksOfFrame;  // where each frame looked at was marked
  // How often each pixel, not marked itself, was the black shadow down-right of a mark.
  std::vector<uint16_t> shadowCounts;
  // Where each frame looked at holds lines of text by itself: a log that
  // scrolls smoothly lies on other pixels in each frame, so that few of them
  // are marked often, while these areas overlap from frame to frame.
  std::vector<std::vector<FrameTextLines>> linesOfFrame;
};

struct TextArea {
  PictureRect rect;        // padded by the margin, clipped to the picture
  int64_t textPixels = 0;  // pixels marked often enough to be text, inside it
};

// The text areas the counts show, the one with most text first: sparse marks
// dropped, the rest grouped, boxes that overlap or nearly touch merged (so
// that no two areas overlap), each box covering its marks and their shadows
// and padded by `margin` within the picture. Areas of lines found in single
// frames count where they overlap in enough frames, each covering all of them.
std::vector<TextArea> GroupTextAreas(const MarkCounts &counts, int margin);

struct FindResult {
  MarkCounts counts;
  std::vector<TextArea> areas;
  int64_t textPixels = 0;  // of all areas
  // The frame looked at with the most marks, and those marks (one byte a pixel).
  RgbImage mostTextFrame;
  std::vector<uint8_t> mostTextMarks;
};

// Told how many frames a search has looked at, of how many it will (0 when
// that is not known); called from one thread at a time.
using SearchProgress = std::function<void(int64_t looked, int64_t wanted)>;

// `tolerance` set: the frames go through the lossy stage as when erasing.
FindResult FindTextInPicture(FilterHost &host, const RgbImage &picture,
                             std::optional<int> tolerance, int margin);
// Looks at up to kMaxFramesLooked frames spread evenly over the video, or
// over its frames firstFrame .. endFrame - 1 (endFrame 0: to the end), each
// decoded exactly, by several decoders at once; a video that cannot seek or
// does not tell its length gives its first frames.
FindResult FindTextInVideo(FilterHost &host, VideoReader &reader, std::optional<int> tolerance,
                           int margin, int64_t firstFrame = 0, int64_t endFrame = 0,
                           const SearchProgress &progress = nullptr);

// Gives the memory a search freed back to the system. Its lookers and
// decoders ran on threads that have ended, whose free memory the work that
// follows would not reuse but hold besides its own: call once the search's
// result is gone.
void ReleaseSearchMemory();

// The frame with the most text, its marks tinted and each area outlined.
RgbImage FoundTextPicture(const FindResult &result);

}  // namespace pelloran

#endif  // PELLORAN_CLI_FIND_TEXT_FINDER_H
