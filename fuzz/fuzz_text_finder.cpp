// The finder on inputs chosen by the fuzzer, in two modes (byte 0, bit 0):
//   0  GroupTextAreas on counts of marks made up from the bytes;
//   1  FindTextInPicture with the built module on a small picture, exactly
//      or through the lossy stage, and the picture of what it found.
// Either way the same input must give the same areas twice, and the areas
// must lie inside the picture, not be empty, hold text and not overlap.
//
// Layout after byte 0: 1 w % 64 + 1; 2 h % 48 + 1; 3 margin (below 200:
// % 16, else times 4 up to the largest margin); then
//   mode 0: 4 frames looked at % 120 + 1; one byte a pixel, its low 7 bits
//     % (frames + 1) the pixel's count, bit 7 a shadow there in every frame;
//   mode 1: 4 tolerance (0: exact, else % 64); the picture (picture_input.h,
//     with alpha when bit 1 of byte 0 is set).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "cli/find/text_finder.h"
#include "cli/host/filter_host.h"
#include "cli/restore/lossy_stage.h"
#include "fuzz/picture_input.h"

namespace {

using pelloran::TextArea;

pelloran::FilterHost *loadedHost = nullptr;

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "finder: %s\n", what);
  std::abort();
}

bool Overlap(const pelloran::PictureRect &a, const pelloran::PictureRect &b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool SameAreas(const std::vector<TextArea> &a, const std::vector<TextArea> &b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &p, const auto &q) {
    return p.rect.x == q.rect.x && p.rect.y == q.rect.y && p.rect.w == q.rect.w &&
           p.rect.h == q.rect.h && p.textPixels == q.textPixels;
  });
}

void CheckAreas(const std::vector<TextArea> &areas, int w, int h) {
  for (size_t index = 0; index < areas.size(); ++index) {
    const pelloran::PictureRect &rect = areas[index].rect;
    if (rect.w <= 0 || rect.h <= 0) Fail("an empty area");
    if (rect.x < 0 || rect.y < 0 || rect.x + rect.w > w || rect.y + rect.h > h)
      Fail("an area outside the picture");
    if (areas[index].textPixels <= 0) Fail("an area without text");
    for (size_t other = 0; other < index; ++other) {
      if (Overlap(rect, areas[other].rect)) Fail("two areas overlap");
    }
  }
}

int ReadMargin(uint8_t byte) {
  return byte < 200 ? byte % 16 : std::min(pelloran::kMaxFindMargin, (byte - 200) * 20);
}

void GroupCounts(pelloran::fuzz::ByteReader &in, int w, int h, int margin) {
  pelloran::MarkCounts counts;
  counts.pictureW = w;
  counts.pictureH = h;
  counts.framesLooked = 1 + in.Next() % pelloran::kMaxFramesLooked;
  counts.counts.resize(static_cast<size_t>(w) * h);
  counts.shadowCounts.resize(counts.counts.size());
  uint8_t byte = 0;
  for (size_t index = 0; index < counts.counts.size(); ++index) {
    if (!in.AtEnd()) byte = in.Next();
    counts.counts[index] = static_cast<uint16_t>((byte & 0x7F) % (counts.framesLooked + 1));
    counts.shadowCounts[index] = (byte & 0x80) != 0 ? counts.framesLooked : 0;
  }
  const std::vector<TextArea> areas = pelloran::GroupTextAreas(counts, margin);
  if (!SameAreas(areas, pelloran::GroupTextAreas(counts, margin))) Fail("grouping differs");
  CheckAreas(areas, w, h);
}

void FindInPicture(pelloran::fuzz::ByteReader &in, int w, int h, int margin, bool alpha) {
  const uint8_t toleranceByte = in.Next();
  const std::optional<int> tolerance =
      toleranceByte == 0 ? std::nullopt
                         : std::optional<int>(1 + toleranceByte % pelloran::kMaxTolerance);
  const pelloran::RgbImage picture = pelloran::fuzz::ReadPicture(in, w, h, alpha);
  const pelloran::FindResult found =
      pelloran::FindTextInPicture(*loadedHost, picture, tolerance, margin);
  const pelloran::FindResult again =
      pelloran::FindTextInPicture(*loadedHost, picture, tolerance, margin);
  if (!SameAreas(found.areas, again.areas) || found.counts.counts != again.counts.counts ||
      found.mostTextMarks != again.mostTextMarks) {
    Fail("two searches differ");
  }
  CheckAreas(found.areas, w, h);
  if (found.counts.framesLooked != 1) Fail("one picture is not one frame");
  int64_t textPixels = 0;
  for (const TextArea &area : found.areas) textPixels += area.textPixels;
  if (textPixels != found.textPixels) Fail("the text pixels do not add up");
  const pelloran::RgbImage shown = pelloran::FoundTextPicture(found);
  if (shown.width != 0 && (shown.width != w || shown.height != h))
    Fail("a picture of another size");
}

}  // namespace

// Loading the module before the first input lets the fuzzer see its coverage.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  loadedHost = new pelloran::FilterHost(PELLORAN_FUZZ_MODULE_PATH);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  pelloran::fuzz::ByteReader in(bytes, size);
  const uint8_t mode = in.Next();
  const int w = 1 + in.Next() % 64;
  const int h = 1 + in.Next() % 48;
  const int margin = ReadMargin(in.Next());
  if ((mode & 1) == 0) {
    GroupCounts(in, w, h, margin);
  } else {
    FindInPicture(in, w, h, margin, (mode & 2) != 0);
  }
  return 0;
}
