// The areas lent to the module in place of the whole picture: on random
// pictures with shadowed strokes anywhere (on the picture's edges too), the
// module's result inside an area, and the lossy stage's, equal what the whole
// picture gives, bit for bit.
#include "cli/host/frame_area.h"

#include <random>

#include "cli/host/frame_buffers.h"
#include "cli/host/frame_processor.h"
#include "cli/pipeline/area_eraser.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"
#include "tests/reference.h"

namespace pelloran::cli_test {
namespace {

// A few flat colours (black among them) in blocks, with shadowed strokes of
// 1-6 pixels in flat colours over them, some on the picture's edges.
RgbImage RandomPicture(std::mt19937 &random, int w, int h) {
  const std::array<std::array<uint8_t, 3>, 6> palette = {
      {{0, 0, 0}, {200, 40, 40}, {40, 180, 60}, {250, 250, 250}, {90, 90, 200}, {120, 110, 100}}};
  std::uniform_int_distribution<int> colour(1, static_cast<int>(palette.size()) - 1);
  RgbImage image(w, h, 3);
  const auto paint = [&image](int x, int y, const std::array<uint8_t, 3> &value) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    std::copy(value.begin(), value.end(), image.row(y) + 3 * x);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int block = ((x / 7) * 31 + (y / 5) * 17) % 5 + 1;
      std::array<uint8_t, 3> value = palette[static_cast<size_t>(block)];
      value[0] = static_cast<uint8_t>(value[0] + random() % 3);  // a little noise
      paint(x, y, value);
    }
  }
  std::uniform_int_distribution<int> column(-2, w + 1), row(-2, h + 1), length(1, 6);
  for (int stroke = 0; stroke < w * h / 40; ++stroke) {
    const int x = column(random), y = row(random), size = length(random);
    const auto &ink = palette[static_cast<size_t>(colour(random))];
    const bool across = random() % 2 == 0;
    for (int step = 0; step < size; ++step) {
      paint(across ? x + step : x + 1, across ? y + 1 : y + step + 1, palette[0]);
    }
    for (int step = 0; step < size; ++step) {
      paint(across ? x + step - 1 : x, across ? y : y + step, ink);
    }
  }
  return image;
}

PictureRect RandomRect(std::mt19937 &random, int w, int h) {
  // Rectangles on the picture's edges half the time.
  std::uniform_int_distribution<int> side(1, 40);
  PictureRect rect{static_cast<int>(random() % static_cast<unsigned>(w)),
                   static_cast<int>(random() % static_cast<unsigned>(h)), side(random),
                   side(random)};
  if (random() % 2 == 0) rect.x = 0;
  if (random() % 2 == 0) rect.y = 0;
  if (random() % 2 == 0) rect.w = w;
  if (random() % 2 == 0) rect.h = h;
  return ClipToPicture({rect.x, rect.y, rect.w, rect.h}, w, h);
}

// The reference model's frame for `picture` with the rectangle moved by the
// border, as the command lends it.
test::ReferenceInput ReferenceFrame(const RgbImage &picture, const PictureRect &rect,
                                    PictureOrigin origin, BorderSides sides) {
  const FrameGeometry geometry = BorderedGeometry(picture.width, picture.height);
  test::ReferenceInput input;
  input.w = geometry.w;
  input.h = geometry.h;
  input.maxW = geometry.maxW;
  input.maxH = geometry.maxH;
  input.track = {rect.x + kFrameBorder, rect.y + kFrameBorder, rect.w, rect.h};
  input.saving = true;
  input.edit.resize(static_cast<size_t>(geometry.capacity()));
  ImageToYc(picture, geometry, input.edit.data(), sides, origin);
  return input;
}

BorderSides SidesOf(const PictureRect &rect, int w, int h) {
  BorderSides sides = kNoSide;
  if (rect.x == 0) sides |= kLeftSide;
  if (rect.y == 0) sides |= kTopSide;
  if (rect.x + rect.w == w) sides |= kRightSide;
  if (rect.y + rect.h == h) sides |= kBottomSide;
  return sides;
}

TEST(FrameArea, ReferenceModelGivesInTheAreaWhatItGivesOnTheWholePicture) {
  std::mt19937 random(20261215);
  for (int trial = 0; trial < 300; ++trial) {
    const int w = 40 + static_cast<int>(random() % 120), h = 30 + static_cast<int>(random() % 90);
    const int chroma = 1 << (random() % 2);
    const RgbImage picture = RandomPicture(random, w, h);
    const PictureRect rect = RandomRect(random, w, h);
    SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(w) + "x" +
                 std::to_string(h) + ", rect " + rect.text());
    const WorkRectangle area = AreaAround({rect}, w, h, chroma, chroma);

    const test::ReferenceOutput whole =
        test::RunReference(ReferenceFrame(picture, rect, PictureOrigin{}, SidesOf(rect, w, h)));
    RgbImage part;
    CopyArea(picture, area, part);
    const PictureRect moved{rect.x - area.x0, rect.y - area.y0, rect.w, rect.h};
    const test::ReferenceOutput inArea = test::RunReference(ReferenceFrame(
        part, moved, PictureOrigin{area.x0, area.y0}, SidesOf(moved, part.width, part.height)));

    const FrameGeometry wholeGeometry = BorderedGeometry(w, h);
    const FrameGeometry areaGeometry = BorderedGeometry(part.width, part.height);
    int differences = 0;
    for (int y = 0; y < part.height; ++y) {
      for (int x = 0; x < part.width; ++x) {
        const int64_t a = wholeGeometry.PictureIndex(x + area.x0, y + area.y0);
        const int64_t b = areaGeometry.PictureIndex(x, y);
        const PIXEL_YC &p = whole.edit[static_cast<size_t>(a)],
                       &q = inArea.edit[static_cast<size_t>(b)];
        const PIXEL_YC &m = whole.mask[static_cast<size_t>(a)],
                       &n = inArea.mask[static_cast<size_t>(b)];
        differences += p.y != q.y || p.cb != q.cb || p.cr != q.cr || m.y != n.y ? 1 : 0;
      }
    }
    ASSERT_EQ(differences, 0);
  }
}

// The module through the command's own classes, with and without the lossy
// stage: an area eraser against a processor of the whole picture.
TEST(FrameArea, ErasersGiveInTheAreaWhatTheWholePictureGives) {
  FilterHost host(PELLORAN_MODULE_PATH);
  std::mt19937 random(4242);
  for (int trial = 0; trial < 60; ++trial) {
    const int w = 60 + static_cast<int>(random() % 140), h = 40 + static_cast<int>(random() % 100);
    const bool lossy = trial % 2 == 0;
    RgbImage picture = RandomPicture(random, w, h);
    const PictureRect rect = RandomRect(random, w, h);
    SCOPED_TRACE("trial " + std::to_string(trial) + (lossy ? ", lossy stage" : ""));
    const std::optional<int> tolerance = lossy ? std::optional<int>(10) : std::nullopt;

    FrameProcessor whole(host, w, h);
    whole.PlaceRectangle(rect, false);
    RgbImage expected = picture;
    if (lossy) {
      LossyStage stage(whole.geometry(), whole.workRectangle(), *tolerance);
      std::vector<PIXEL_YC> edit(static_cast<size_t>(whole.geometry().capacity()));
      whole.ToModuleFrame(expected, edit.data());
      stage.Prepare(edit.data());
      whole.Filter(edit.data(), 0, 1);
      MarkMap marks;
      stage.TakeMarks(whole.marks(), marks);
      stage.Finish(expected, marks);
    } else {
      whole.Process(expected, 0, 1);
    }

    const FrameArea area{AreaAround({rect}, w, h, 2, 2), {rect}, w, h};
    AreaEraser eraser(host, area, false, tolerance);
    AreaEraser::Work work = eraser.MakeWork(3);
    CopyArea(picture, area.area, work.decoded);
    eraser.Prepare(work);
    eraser.Erase(work, 0, 1);
    PasteArea(work.erased, area.area, picture);
    ASSERT_TRUE(SameImage(expected, picture));
  }
}

TEST(FrameArea, RectanglesWhoseAreasOverlapShareOneInCallOrder) {
  const PictureRect topLeft{10, 10, 10, 10}, topRight{100, 0, 5, 1}, far{500, 300, 20, 20},
      middle{60, 70, 10, 10};
  const std::vector<PictureRect> rects = {topLeft, topRight, far, middle};
  const std::vector<FrameArea> areas = GroupIntoAreas(rects, 640, 360, 2, 2);
  // The top two are too far apart to share an area; the middle one joins the
  // top-left one, and the area of the two then reaches the top-right one.
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[0].rects, (std::vector<PictureRect>{far}));
  EXPECT_EQ(areas[1].rects, (std::vector<PictureRect>{topLeft, topRight, middle}));
  for (const FrameArea &area : areas) {
    EXPECT_EQ(area.area.x0 % kAreaColumnAlignment, 0);
    EXPECT_EQ(area.area.y0 % 2, 0);
    for (const PictureRect &rect : area.rects) {
      EXPECT_LE(area.area.x0, std::max(0, rect.x - kAreaMargin));
      EXPECT_GE(area.area.x1, std::min(640, rect.x + rect.w + kAreaMargin));
    }
  }
}

}  // namespace
}  // namespace pelloran::cli_test
