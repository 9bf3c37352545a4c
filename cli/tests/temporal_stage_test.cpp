// The temporal stage on generated clips: a textured scene, still or panning,
// under a shadowed log that stays or scrolls, with a little noise on every
// frame as a codec leaves it.
#include "cli/temporal/temporal_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cli/restore/ring_fill.h"
#include "gtest/gtest.h"
#include "tools/sample/scene.h"

namespace pelloran {
namespace {

constexpr int kFrameW = 160;
constexpr int kFrameH = 112;
// The rectangle around the log, in picture coordinates.
constexpr WorkRectangle kRect{24, 28, 136, 84};
constexpr int kNoise = 2;  // levels each way on every decoded pixel

const char *const kLog[] = {"HELLO THERE", "GG WP 123", "BRB 5 MIN", "NICE SHOT!",
                            "WHO IS AFK",  "LOL 42",    "READY UP",  "GO GO GO"};

struct ClipMotion {
  const char *name;
  double panPerFrame = 0;  // pixels the scene moves left per frame
  int scrollEvery = 0;     // frames between steps of the log's scroll; 0: still log
  int cutAt = -1;          // first frame of a second scene
  bool text = true;
  bool panel = false;  // the log on kPanel, which stands still over the scene
};

// A dim chat panel, as games draw under their logs: the scene behind it at
// 35 % of its brightness; its left edge two pixels from the text.
constexpr WorkRectangle kPanel{kRect.x0 + 2, kRect.y0 + 2, kRect.x1 - 2, kRect.y1 - 2};

// A scene larger than the frame, so it can pan: random texture softened as a
// camera's picture is, so that a half-pixel shift of it is close to what the
// camera would show. The second shot is another texture.
RgbImage Scene(bool secondShot) {
  RgbImage scene(kFrameW + 200, kFrameH, 3);
  std::mt19937 random(secondShot ? 991 : 7);
  std::uniform_int_distribution<int> level(30, 225);
  for (uint8_t &sample : scene.samples) sample = static_cast<uint8_t>(level(random));
  for (int pass = 0; pass < 2; ++pass) {
    const RgbImage sharp = scene;
    for (int y = 1; y + 1 < scene.height; ++y) {
      for (int x = 1; x + 1 < scene.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) sum += sharp.row(y + dy)[(x + dx) * 3 + c];
          }
          scene.row(y)[x * 3 + c] = static_cast<uint8_t>(sum / 9);
        }
      }
    }
  }
  return scene;
}

struct Clip {
  std::vector<RgbImage> clean;
  std::vector<RgbImage> decoded;
  std::vector<MarkMap> marks;
};

// The scene at sub-pixel position `left`, read bilinearly.
RgbImage View(const RgbImage &scene, double left) {
  RgbImage view(kFrameW, kFrameH, 3);
  const int whole = static_cast<int>(std::floor(left));
  const double fraction = left - whole;
  for (int y = 0; y < kFrameH; ++y) {
    for (int x = 0; x < kFrameW; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double a = scene.row(y)[(whole + x) * 3 + c];
        const double b = scene.row(y)[(whole + x + 1) * 3 + c];
        view.row(y)[x * 3 + c] = static_cast<uint8_t>(std::lround(a + (b - a) * fraction));
      }
    }
  }
  return view;
}

Clip MakeClip(const ClipMotion &motion, int frames) {
  const RgbImage first = Scene(false), second = Scene(true);
  std::mt19937 random(5);
  std::uniform_int_distribution<int> noise(-kNoise, kNoise);
  Clip clip;
  const int lineHeight = sample::LineHeight(1) + 2;
  for (int index = 0; index < frames; ++index) {
    const RgbImage &scene = motion.cutAt >= 0 && index >= motion.cutAt ? second : first;
    RgbImage clean = View(scene, index * motion.panPerFrame);
    if (motion.panel) {
      for (int y = kPanel.y0; y < kPanel.y1; ++y) {
        for (int x = kPanel.x0 * 3; x < kPanel.x1 * 3; ++x) {
          clean.row(y)[x] = static_cast<uint8_t>(clean.row(y)[x] * 35 / 100);
        }
      }
    }
    RgbImage picture = clean;
    if (motion.text) {
      // The log scrolls up three pixels at a time, as smooth-scrolling chats do.
      const int scrolled = motion.scrollEvery > 0 ? index / motion.scrollEvery * 3 : 0;
      for (int line = 0; line < 6; ++line) {
        const int top = kRect.y0 + 4 + line * lineHeight - scrolled % lineHeight;
        if (top < kRect.y0 + 2 || top + sample::LineHeight(1) > kRect.y1 - 2) continue;
        sample::DrawShadowedText(picture, kRect.x0 + 4, top,
                                 kLog[(line + scrolled / lineHeight) % 8],
                                 sample::Colour{255, 240, 90}, 1);
      }
    }
    MarkMap marks;
    marks.rect = kRect;
    marks.marked.assign(static_cast<size_t>(kRect.area()), 0);
    for (int y = kRect.y0; y < kRect.y1; ++y) {
      for (int x = kRect.x0; x < kRect.x1; ++x) {
        const bool drawn =
            !std::equal(picture.row(y) + x * 3, picture.row(y) + x * 3 + 3, clean.row(y) + x * 3);
        marks.marked[static_cast<size_t>(y - kRect.y0) * kRect.width() + (x - kRect.x0)] = drawn;
        marks.count += drawn;
      }
    }
    for (uint8_t &sample : picture.samples) {
      sample = static_cast<uint8_t>(std::clamp(sample + noise(random), 0, 255));
    }
    clip.clean.push_back(std::move(clean));
    clip.decoded.push_back(std::move(picture));
    clip.marks.push_back(std::move(marks));
  }
  return clip;
}

// The marks grown by `reach`, over the area (area coordinates).
std::vector<uint8_t> GrownOverArea(const MarkMap &marks, const WorkRectangle &area, int reach) {
  std::vector<uint8_t> grown(static_cast<size_t>(area.area()), 0);
  for (int y = marks.rect.y0; y < marks.rect.y1; ++y) {
    for (int x = marks.rect.x0; x < marks.rect.x1; ++x) {
      if (!marks.marked[static_cast<size_t>(y - marks.rect.y0) * marks.rect.width() +
                        (x - marks.rect.x0)]) {
        continue;
      }
      for (int gy = std::max(marks.rect.y0, y - reach);
           gy <= std::min(marks.rect.y1 - 1, y + reach); ++gy) {
        for (int gx = std::max(marks.rect.x0, x - reach);
             gx <= std::min(marks.rect.x1 - 1, x + reach); ++gx) {
          grown[static_cast<size_t>(gy - area.y0) * area.width() + (gx - area.x0)] = 1;
        }
      }
    }
  }
  return grown;
}

RgbImage Crop(const RgbImage &picture, const WorkRectangle &area) {
  RgbImage copy(area.width(), area.height(), 3);
  for (int y = 0; y < area.height(); ++y) {
    std::copy_n(picture.row(area.y0 + y) + area.x0 * 3, copy.rowBytes(), copy.row(y));
  }
  return copy;
}

// The per-frame fill, as the lossy stage leaves the area: marks and their
// ring repainted from the surroundings.
RgbImage Spatial(const RgbImage &decodedArea, const MarkMap &marks, const WorkRectangle &area) {
  RgbImage spatial = decodedArea;
  const WorkRectangle whole{0, 0, area.width(), area.height()};
  FillFromSurroundings(spatial, whole, GrownOverArea(marks, area, 1));
  return spatial;
}

struct StageRun {
  std::vector<TemporalFrame> out;
  std::vector<RgbImage> spatial;
  TemporalTotals totals;
};

StageRun RunStage(const Clip &clip, const WorkRectangle &area, int window) {
  TemporalStage stage(area, kRect, window);
  StageRun run;
  for (size_t index = 0; index < clip.decoded.size(); ++index) {
    RgbImage decoded = Crop(clip.decoded[index], area);
    RgbImage spatial = Spatial(decoded, clip.marks[index], area);
    run.spatial.push_back(spatial);
    stage.Push(static_cast<int>(index), std::move(decoded), std::move(spatial), clip.marks[index],
               run.out);
  }
  stage.Flush(run.out);
  run.totals = stage.totals();
  return run;
}

// Mean absolute error against the clean scene over the pixels the stage may
// change (of those in `among`, where given), and checks that it changed no
// other.
double MeanError(const Clip &clip, const StageRun &run, const WorkRectangle &area, size_t index,
                 const RgbImage &output, const std::vector<uint8_t> *among = nullptr) {
  const std::vector<uint8_t> changeable = GrownOverArea(clip.marks[index], area, 2);
  const RgbImage clean = Crop(clip.clean[index], area);
  double sum = 0;
  int64_t count = 0;
  for (int y = 0; y < area.height(); ++y) {
    for (int x = 0; x < area.width(); ++x) {
      const size_t at = static_cast<size_t>(y) * area.width() + x;
      const uint8_t *got = output.row(y) + x * 3;
      if (!changeable[at]) {
        EXPECT_TRUE(std::equal(got, got + 3, run.spatial[index].row(y) + x * 3))
            << "frame " << index << " pixel " << x << "," << y;
        continue;
      }
      if (among != nullptr && !(*among)[at]) continue;
      for (int c = 0; c < 3; ++c) sum += std::abs(got[c] - clean.row(y)[x * 3 + c]);
      count += 3;
    }
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

// The pixels of frame `index` whose scene point lies two pixels or more from
// the text in another frame of the window; the rest no frame shows.
std::vector<uint8_t> ShownElsewhere(const Clip &clip, const ClipMotion &motion,
                                    const WorkRectangle &area, size_t index, int window) {
  std::vector<uint8_t> shown(static_cast<size_t>(area.area()), 0);
  const int frames = static_cast<int>(clip.marks.size());
  const int target = static_cast<int>(index);
  for (int source = std::max(0, target - window); source <= std::min(frames - 1, target + window);
       ++source) {
    if (source == target) continue;
    const std::vector<uint8_t> covered =
        GrownOverArea(clip.marks[static_cast<size_t>(source)], area, 2);
    const double shift = (target - source) * motion.panPerFrame;
    if (shift != std::floor(shift)) continue;
    for (int y = 0; y < area.height(); ++y) {
      for (int x = 0; x < area.width(); ++x) {
        const int from = x + static_cast<int>(shift);
        if (from < 0 || from >= area.width()) continue;
        if (!covered[static_cast<size_t>(y) * area.width() + from]) {
          shown[static_cast<size_t>(y) * area.width() + x] = 1;
        }
      }
    }
  }
  return shown;
}

TEST(TemporalStage, BringsBackTheSceneWhereOtherFramesShowIt) {
  const ClipMotion motions[] = {
      {"still scene, scrolling log", 0, 3},
      {"whole-pixel pan, still log", 2, 0},
      {"half-pixel pan, still log", 0.5, 0},
      {"pan and scrolling log", 1, 6},
  };
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  constexpr int kWindow = 12;
  for (const ClipMotion &motion : motions) {
    SCOPED_TRACE(motion.name);
    const Clip clip = MakeClip(motion, 36);
    const StageRun run = RunStage(clip, area, kWindow);
    ASSERT_EQ(run.out.size(), clip.decoded.size());
    EXPECT_EQ(run.totals.cuts, 0);
    double shown = 0, spatialShown = 0, hidden = 0, spatialHidden = 0;
    for (size_t index = 0; index < run.out.size(); ++index) {
      ASSERT_EQ(run.out[index].index, static_cast<int>(index));
      std::vector<uint8_t> elsewhere = ShownElsewhere(clip, motion, area, index, kWindow);
      shown += MeanError(clip, run, area, index, run.out[index].area, &elsewhere);
      spatialShown += MeanError(clip, run, area, index, run.spatial[index], &elsewhere);
      for (uint8_t &flag : elsewhere) flag = !flag;
      hidden += MeanError(clip, run, area, index, run.out[index].area, &elsewhere);
      spatialHidden += MeanError(clip, run, area, index, run.spatial[index], &elsewhere);
    }
    const double frames = static_cast<double>(run.out.size());
    // Within the noise of the frames the scene was taken from (one level and
    // a little on average), far closer than the fill from the surroundings;
    // and no worse than that fill where no frame shows the scene.
    EXPECT_LT(shown / frames, 1.3)
        << "per-frame fill: " << spatialShown / frames << " others " << run.totals.fromOthers
        << " carried " << run.totals.carried << " of " << run.totals.repainted;
    EXPECT_LT(shown / frames, spatialShown / frames / 2);
    EXPECT_LT(hidden / frames, spatialHidden / frames + 0.3);
  }
}

// The scene pans under a panel that stands still: later frames show the
// scene point behind a glyph near the panel's left edge outside the panel, at
// full brightness, while the tile's surroundings, mostly outside the panel
// too, agree. The fill inside the panel must stay as dim as the panel, and
// still come from other frames where they show the scene inside it.
TEST(TemporalStage, TakesNothingFromAcrossTheEdgeOfAPanelThatStandsStill) {
  const ClipMotion motion{"pan under a still panel", 2, 0, -1, true, true};
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  const Clip clip = MakeClip(motion, 36);
  const StageRun run = RunStage(clip, area, 12);
  ASSERT_EQ(run.out.size(), clip.decoded.size());
  std::vector<uint8_t> inPanel(static_cast<size_t>(area.area()), 0);
  for (int y = kPanel.y0; y < kPanel.y1; ++y) {
    for (int x = kPanel.x0; x < kPanel.x1; ++x) {
      inPanel[static_cast<size_t>(y - area.y0) * area.width() + (x - area.x0)] = 1;
    }
  }
  double error = 0, spatialError = 0;
  // Pixels the stage may change inside the panel, and those of them off the
  // clean frame by more than codec noise in some channel.
  int64_t changeable = 0, far = 0;
  for (size_t index = 0; index < run.out.size(); ++index) {
    error += MeanError(clip, run, area, index, run.out[index].area, &inPanel);
    spatialError += MeanError(clip, run, area, index, run.spatial[index], &inPanel);
    const std::vector<uint8_t> grown = GrownOverArea(clip.marks[index], area, 2);
    const RgbImage clean = Crop(clip.clean[index], area);
    for (size_t at = 0; at < inPanel.size(); ++at) {
      if (!inPanel[at] || !grown[at]) continue;
      ++changeable;
      int off = 0;
      for (size_t c = 0; c < 3; ++c) {
        off = std::max(
            off, std::abs(run.out[index].area.samples[at * 3 + c] - clean.samples[at * 3 + c]));
      }
      far += off > 24;
    }
  }
  const double frames = static_cast<double>(run.out.size());
  EXPECT_GT(run.totals.fromOthers, run.totals.repainted / 2);
  EXPECT_LT(error / frames, spatialError / frames);
  // Without the check about a fifth of them are off; a cell's first pixel
  // standing for it leaves a few near the panel's corner.
  EXPECT_LT(far, changeable * 3 / 100) << "of " << changeable;
}

// A frame handed over unrepainted comes back as it would repainted first,
// bit for bit, and the stage repaints it only when a pixel of that repaint
// shows in the result: every frame of a still scene under a still log, not
// every frame of a pan, whose text other frames show.
TEST(TemporalStage, RepaintsAFrameOnlyWhenItShowsAndGivesTheSame) {
  enum class Repaints { kEveryFrame, kFewer, kAny };
  const struct {
    ClipMotion motion;
    Repaints repaints;
  } cases[] = {
      {{"nothing moves"}, Repaints::kEveryFrame},
      {{"still scene, scrolling log", 0, 3}, Repaints::kAny},
      {{"whole-pixel pan, still log", 2, 0}, Repaints::kFewer},
      {{"half-pixel pan and scrolling log", 0.5, 6}, Repaints::kAny},
      {{"cut", 1, 0, 14}, Repaints::kAny},
  };
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  constexpr int kWindow = 8;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.motion.name);
    const Clip clip = MakeClip(c.motion, 28);
    const StageRun run = RunStage(clip, area, kWindow);
    int repaints = 0;
    TemporalStage stage(area, kRect, kWindow, [&](RgbImage &image, const MarkMap &marks) {
      image = Spatial(image, marks, area);
      ++repaints;
    });
    std::vector<TemporalFrame> out;
    for (size_t index = 0; index < clip.decoded.size(); ++index) {
      stage.PushUnrepainted(static_cast<int>(index), Crop(clip.decoded[index], area),
                            clip.marks[index], true, out);
    }
    stage.Flush(out);
    ASSERT_EQ(out.size(), run.out.size());
    for (size_t index = 0; index < out.size(); ++index) {
      EXPECT_EQ(out[index].index, run.out[index].index);
      EXPECT_EQ(out[index].area.samples, run.out[index].area.samples) << "frame " << index;
    }
    EXPECT_EQ(stage.totals().fromOthers, run.totals.fromOthers);
    EXPECT_EQ(stage.totals().carried, run.totals.carried);
    const int frames = static_cast<int>(clip.decoded.size());
    if (c.repaints == Repaints::kEveryFrame) {
      EXPECT_EQ(repaints, frames);
    } else if (c.repaints == Repaints::kFewer) {
      EXPECT_LT(repaints, frames);
    }
  }
}

TEST(TemporalStage, NeverTakesTheBackgroundAcrossACut) {
  // The log scrolls right at the cut: the second scene shows what the first
  // one's text hid, and must not be used for it.
  ClipMotion motion{"cut", 0, 0, 16};
  Clip clip = MakeClip(motion, 32);
  const Clip scrolled = MakeClip(ClipMotion{"", 0, 16, 16}, 32);
  for (size_t index = 16; index < 32; ++index) {
    clip.decoded[index] = scrolled.decoded[index];
    clip.marks[index] = scrolled.marks[index];
  }
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  const StageRun run = RunStage(clip, area, 12);
  EXPECT_EQ(run.totals.cuts, 1);
  ASSERT_EQ(run.out.size(), clip.decoded.size());
  for (size_t index = 0; index < run.out.size(); ++index) {
    SCOPED_TRACE("frame " + std::to_string(index));
    const double temporal = MeanError(clip, run, area, index, run.out[index].area);
    const double spatial = MeanError(clip, run, area, index, run.spatial[index]);
    EXPECT_LT(temporal, spatial + 1.0);
  }
}

TEST(TemporalStage, StillHoleKeepsOneFillFromFrameToFrame) {
  const Clip clip = MakeClip(ClipMotion{"nothing moves"}, 20);
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  const StageRun run = RunStage(clip, area, 8);
  ASSERT_EQ(run.out.size(), clip.decoded.size());
  const std::vector<uint8_t> hole = GrownOverArea(clip.marks[0], area, 1);
  int64_t changed = 0, spatialChanged = 0;
  for (size_t index = 1; index < run.out.size(); ++index) {
    for (size_t at = 0; at < hole.size(); ++at) {
      if (!hole[at]) continue;
      for (size_t c = 0; c < 3; ++c) {
        changed +=
            run.out[index].area.samples[at * 3 + c] != run.out[index - 1].area.samples[at * 3 + c];
        spatialChanged +=
            run.spatial[index].samples[at * 3 + c] != run.spatial[index - 1].samples[at * 3 + c];
      }
    }
  }
  EXPECT_GT(spatialChanged, 1000);
  EXPECT_EQ(changed, 0);
}

TEST(TemporalStage, TextFreeFramesComeBackUnchanged) {
  const Clip clip = MakeClip(ClipMotion{"text-free pan", 1, 0, -1, false}, 20);
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  const StageRun run = RunStage(clip, area, 6);
  ASSERT_EQ(run.out.size(), clip.decoded.size());
  for (size_t index = 0; index < run.out.size(); ++index) {
    EXPECT_EQ(run.out[index].area.samples, run.spatial[index].samples) << index;
  }
}

TEST(TemporalStage, ReturnsEachFrameOnceInOrderAfterTheLookAhead) {
  const Clip clip = MakeClip(ClipMotion{"scroll", 0, 4}, 12);
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  const struct {
    const char *name;
    int window;
    int sourceOnlyBefore;  // frames before this one are sources only
    int sourceOnlyFrom;    // and so are this one and those after it
  } cases[] = {
      {"per frame", 0, 0, 12},
      {"window of 3", 3, 0, 12},
      {"window longer than the clip", 40, 0, 12},
      {"part starting at frame 2", 3, 2, 12},
      {"part ending before frame 9", 3, 0, 9},
      {"one frame between sources", 3, 5, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TemporalStage stage(area, kRect, c.window);
    std::vector<TemporalFrame> out;
    for (int index = 0; index < 12; ++index) {
      RgbImage decoded = Crop(clip.decoded[static_cast<size_t>(index)], area);
      RgbImage spatial = Spatial(decoded, clip.marks[static_cast<size_t>(index)], area);
      const RgbImage expected = spatial;
      stage.Push(index, std::move(decoded), std::move(spatial),
                 clip.marks[static_cast<size_t>(index)],
                 index >= c.sourceOnlyBefore && index < c.sourceOnlyFrom, out);
      // Frame k comes back once frame k + window is in.
      const int ready = std::min(std::min(index + 1, 12) - c.window, c.sourceOnlyFrom);
      EXPECT_EQ(static_cast<int>(out.size()), std::max(0, ready - c.sourceOnlyBefore));
      if (c.window == 0 && !out.empty()) {
        EXPECT_EQ(out.back().area.samples, expected.samples);
      }
    }
    stage.Flush(out);
    ASSERT_EQ(static_cast<int>(out.size()), c.sourceOnlyFrom - c.sourceOnlyBefore);
    for (size_t at = 0; at < out.size(); ++at) {
      EXPECT_EQ(out[at].index, static_cast<int>(at) + c.sourceOnlyBefore);
    }
  }
}

// The look-ahead after the last frame that comes back serves as sources only:
// at the end those frames are not finished, and the stage does the work of a
// clip that ends with the last frame returned.
TEST(TemporalStage, FlushFinishesNoFrameAfterTheLastReturned) {
  const Clip clip = MakeClip(ClipMotion{"scroll", 0, 4}, 12);
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  const auto run = [&](int frames, int returnedUpTo) {
    TemporalStage stage(area, kRect, 4);
    std::vector<TemporalFrame> out;
    for (int index = 0; index < frames; ++index) {
      RgbImage decoded = Crop(clip.decoded[static_cast<size_t>(index)], area);
      RgbImage spatial = Spatial(decoded, clip.marks[static_cast<size_t>(index)], area);
      stage.Push(index, std::move(decoded), std::move(spatial),
                 clip.marks[static_cast<size_t>(index)], index < returnedUpTo, out);
    }
    stage.Flush(out);
    return stage.totals();
  };
  const TemporalTotals withSources = run(10, 6);
  const TemporalTotals cut = run(6, 6);
  EXPECT_EQ(withSources.frames, 6);
  // Pixels repainted are counted over every frame finished.
  EXPECT_GT(cut.repainted, 0);
  EXPECT_EQ(withSources.repainted, cut.repainted);
}

TEST(TemporalStage, MemoryStaysWithinTheWindowOnALongClip) {
  const Clip clip = MakeClip(ClipMotion{"scroll", 0.5, 5}, 24);
  const WorkRectangle area = TemporalArea(kRect, kFrameW, kFrameH);
  constexpr int kWindow = 4;
  TemporalStage stage(area, kRect, kWindow);
  std::vector<TemporalFrame> out;
  int64_t largest = 0, afterWindow = 0;
  for (int index = 0; index < 400; ++index) {
    const size_t from = static_cast<size_t>(index % 24);
    RgbImage decoded = Crop(clip.decoded[from], area);
    RgbImage spatial = Spatial(decoded, clip.marks[from], area);
    stage.Push(index, std::move(decoded), std::move(spatial), clip.marks[from], out);
    if (index == 4 * kWindow) afterWindow = stage.bytesHeld();
    largest = std::max(largest, stage.bytesHeld());
    out.clear();
  }
  // Each frame holds its area three times over at most (picture, fill,
  // brightness and bareness); 2 windows and the frames in hand.
  const int64_t perFrame = area.area() * 3 * 3;
  EXPECT_LE(largest, perFrame * (2 * kWindow + 3));
  EXPECT_LE(largest, afterWindow * 5 / 4);
}

}  // namespace
}  // namespace pelloran
