// pelloran_temporal_run MODULE INPUT X,Y,W,H WINDOW OUTPUT.rgb: erases INPUT's
// rectangle as the command does on lossy video (the module and the lossy
// stage on each frame, as decoded and converted by the command), then runs the
// temporal stage over a window of WINDOW frames each way (0: per frame), and
// writes every frame as raw 8-bit RGB, one after another. For measuring the
// temporal stage on its own, before the command calls it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/host/filter_host.h"
#include "cli/host/frame_processor.h"
#include "cli/media/video_reader.h"
#include "cli/options.h"
#include "cli/restore/lossy_stage.h"
#include "cli/temporal/temporal_stage.h"

namespace {

using pelloran::CliError;
using pelloran::RgbImage;
using pelloran::WorkRectangle;

constexpr char kUsage[] =
    "Usage: pelloran_temporal_run MODULE INPUT X,Y,W,H WINDOW OUTPUT.rgb\n"
    "Erases the rectangle of every frame of INPUT with the lossy stage, then the\n"
    "temporal stage over WINDOW frames each way (0: per frame only), and writes\n"
    "the frames as raw RGB24. Prints what the temporal stage did.\n";

struct FileCloser {
  void operator()(FILE *file) const { std::fclose(file); }
};

// Copies the area's rows byte for byte into a new image with the same channel count. No bound is
// checked, so `area` must lie inside `picture`.
RgbImage CopyArea(const RgbImage &picture, const WorkRectangle &area) {
  RgbImage copy(area.width(), area.height(), picture.channels);
  for (int y = 0; y < copy.height; ++y) {
    const uint8_t *from =
        picture.row(area.y0 + y) + static_cast<size_t>(area.x0) * picture.channels;
    std::memcpy(copy.row(y), from, copy.rowBytes());
  }
  return copy;
}

// The reverse of CopyArea: writes `copy` back at the area's corner, under the same bounds rule.
void PasteArea(const RgbImage &copy, const WorkRectangle &area, RgbImage &picture) {
  for (int y = 0; y < copy.height; ++y) {
    uint8_t *to = picture.row(area.y0 + y) + static_cast<size_t>(area.x0) * picture.channels;
    std::memcpy(to, copy.row(y), copy.rowBytes());
  }
}

// Keeps only the first three bytes of each pixel, so an RGBA picture loses its alpha. Rows are
// written one at a time, and a short write throws with errno's text.
void WriteRgb(FILE *out, const RgbImage &picture) {
  std::vector<uint8_t> row(static_cast<size_t>(picture.width) * 3);
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t *from = picture.row(y);
    for (int x = 0; x < picture.width; ++x) {
      std::memcpy(row.data() + static_cast<size_t>(x) * 3,
                  from + static_cast<size_t>(x) * picture.channels, 3);
    }
    if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
      throw CliError(std::string("cannot write: ") + std::strerror(errno));
    }
  }
}

int Run(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return pelloran::kExitOk;
  }
  if (argc != 6)
    throw CliError("expected MODULE INPUT X,Y,W,H WINDOW OUTPUT.rgb", pelloran::kExitUsage);
  const std::array<int, 4> requested = pelloran::ParseRect(argv[3]);
  // stoi throws on text that is not a number, and main reports that as kExitFailure.
  const int window = std::stoi(argv[4]);

  pelloran::FilterHost host(argv[1]);
  pelloran::VideoReader reader(argv[2]);
  const pelloran::VideoInfo &info = reader.info();
  // A requested rectangle lying wholly outside the picture clips to empty and is a usage error.
  const pelloran::PictureRect placed = pelloran::ClipToPicture(requested, info.width, info.height);
  if (placed.empty())
    throw CliError("the rectangle has no pixel in the picture", pelloran::kExitUsage);
  pelloran::FrameProcessor processor(host, info.width, info.height);
  // Everything after this is built from the processor's work rectangle, read back after placement,
  // and not from the clipped request.
  processor.PlaceRectangle(placed, false);
  const WorkRectangle rect = processor.workRectangle();
  const pelloran::LossyStage lossy(processor.geometry(), rect, pelloran::kDefaultTolerance);
  // Both the decoded and the spatial copies, and the final paste, use this area derived from rect
  // and the picture size.
  const WorkRectangle area = pelloran::TemporalArea(rect, info.width, info.height);
  pelloran::TemporalStage temporal(area, rect, window);

  std::unique_ptr<FILE, FileCloser> out(std::fopen(argv[5], "wb"));
  if (!out) throw CliError(std::string(argv[5]) + ": " + std::strerror(errno));
  // Whole pictures wait here for their area, as the command's pipeline keeps them.
  std::vector<RgbImage> waiting;
  // firstWaiting is the frame index of waiting[0], so frame.index - firstWaiting finds a finished
  // frame's picture.
  int firstWaiting = 0;
  std::vector<pelloran::TemporalFrame> finished;
  // Pastes each finished area into its waiting picture and writes that picture, then drops as many
  // pictures from the front of the queue. This relies on finished frames arriving in index order,
  // starting at firstWaiting.
  const auto writeFinished = [&] {
    for (pelloran::TemporalFrame &frame : finished) {
      RgbImage &picture = waiting[static_cast<size_t>(frame.index - firstWaiting)];
      PasteArea(frame.area, area, picture);
      WriteRgb(out.get(), picture);
    }
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(finished.size()));
    firstWaiting += static_cast<int>(finished.size());
    finished.clear();
  };
  // One edit buffer, sized to the geometry's capacity, is reused for every frame.
  std::vector<PIXEL_YC> edit(static_cast<size_t>(processor.geometry().capacity()));
  int index = 0;
  for (;;) {
    const pelloran::VideoReader::Item item = reader.Next();
    if (item == pelloran::VideoReader::Item::kEnd) break;
    if (item != pelloran::VideoReader::Item::kFrame) continue;
    RgbImage picture = reader.frame();
    // `decoded` is taken before any erasing and `spatial` after lossy.Finish, so the temporal
    // stage gets both the untouched and the spatially erased area of the same frame.
    RgbImage decoded = CopyArea(picture, area);
    processor.ToModuleFrame(picture, edit.data());
    // Prepare works on the converted buffer before the module's Filter runs. TakeMarks then turns
    // the processor's marks into the map that Finish uses to write the erased result back into
    // `picture`.
    lossy.Prepare(edit.data());
    processor.Filter(edit.data(), index, index + 1);
    pelloran::MarkMap marks;
    lossy.TakeMarks(processor.marks(), marks);
    lossy.Finish(picture, marks);
    RgbImage spatial = CopyArea(picture, area);
    waiting.push_back(std::move(picture));
    // Push may complete earlier frames into `finished`, and they are written at once. Flush after
    // the loop completes the rest.
    temporal.Push(index, std::move(decoded), std::move(spatial), marks, finished);
    writeFinished();
    ++index;
  }
  temporal.Flush(finished);
  writeFinished();
  // Buffered output is flushed and checked here, so a late write error fails the run instead of
  // passing unnoticed.
  if (std::fflush(out.get()) != 0)
    throw CliError(std::string("cannot write: ") + std::strerror(errno));
  const pelloran::TemporalTotals &totals = temporal.totals();
  std::printf("frames %lld repainted %lld from_others %lld carried %lld cuts %lld\n",
              static_cast<long long>(totals.frames), static_cast<long long>(totals.repainted),
              static_cast<long long>(totals.fromOthers), static_cast<long long>(totals.carried),
              static_cast<long long>(totals.cuts));
  return pelloran::kExitOk;
}

}  // namespace

// Every error that reaches here as a std::exception is printed with the tool's name and exits with
// kExitFailure.
int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "pelloran_temporal_run: %s\n", error.what());
    return pelloran::kExitFailure;
  }
}
