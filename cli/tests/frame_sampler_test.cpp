// The frames a search looks at: each wanted frame once, as decoding the video
// from its start gives it, however the frames are shared among decoders and
// lookers, and whatever keyframes the video has.
#include "cli/find/frame_sampler.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "cli/media/video_reader.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};
constexpr int kFrames = 60;

struct SampledClip {
  TempDir dir;
  std::string path;
  DecodedClip decoded;
};

// An H.264 clip whose frames all differ, keyframes `keyframeInterval` apart.
const SampledClip &Clip(const std::string &file, int keyframeInterval) {
  static std::map<std::string, std::unique_ptr<SampledClip>> clips;
  const std::string key = file + "/" + std::to_string(keyframeInterval);
  std::unique_ptr<SampledClip> &clip = clips[key];
  if (!clip) {
    clip = std::make_unique<SampledClip>();
    clip->path = clip->dir.File(file);
    std::vector<RgbImage> frames;
    for (int frame = 0; frame < kFrames; ++frame) frames.push_back(TextPicture(96, 64, 3, frame));
    WriteSubsampledClip(clip->path, frames, kFrameRate, AV_CODEC_ID_H264, false, keyframeInterval);
    clip->decoded = ReadClip(clip->path);
  }
  return *clip;
}

TEST(SampleFrames, GivesEachWantedFrameOnceAsDecodedFromTheStart) {
  if (avcodec_find_encoder(AV_CODEC_ID_H264) == nullptr) GTEST_SKIP() << "no H.264 encoder";
  std::vector<int64_t> dense;
  for (int64_t index = 1; index < kFrames; index += 2) dense.push_back(index);
  const struct {
    const char *name;
    const char *file;
    int keyframeInterval;  // 0: one keyframe
    std::vector<int64_t> wanted;
    int decoders, lookers;
  } cases[] = {
      {"one keyframe, many decoders", "one.mkv", kFrames, dense, 4, 3},
      {"keyframes in Matroska", "keys.mkv", 12, dense, 3, 4},
      {"keyframes in MP4", "keys.mp4", 12, dense, 4, 1},
      {"fewer keyframes than decoders", "keys.mp4", 25, {0, 3, 24, 25, 26, 50, 59}, 8, 2},
      {"one decoder, one looker", "keys.mkv", 12, {5, 6, 7, 40}, 1, 1},
      {"frames past the end left out", "keys.mp4", 12, {10, 58, 59, 60, 75}, 2, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const SampledClip &clip = Clip(c.file, c.keyframeInterval);
    ASSERT_EQ(clip.decoded.frames.size(), static_cast<size_t>(kFrames));
    VideoReader reader(clip.path);
    std::mutex mutex;
    std::map<int64_t, int> seen;
    std::atomic<int> mismatches{0};
    SampleFrames(reader, c.wanted, c.decoders, c.lookers,
                 [&](const RgbImage &picture, int64_t index, int looker) {
                   EXPECT_GE(looker, 0);
                   EXPECT_LT(looker, c.lookers);
                   if (index < 0 || index >= kFrames ||
                       picture.samples != clip.decoded.frames[static_cast<size_t>(index)].samples) {
                     ++mismatches;
                   }
                   std::lock_guard<std::mutex> lock(mutex);
                   ++seen[index];
                 });
    EXPECT_EQ(mismatches.load(), 0);
    std::map<int64_t, int> expected;
    for (const int64_t index : c.wanted) {
      if (index < kFrames) expected[index] = 1;
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST(SampleFrames, ALookersErrorStopsTheSearchAndComesOut) {
  if (avcodec_find_encoder(AV_CODEC_ID_H264) == nullptr) GTEST_SKIP() << "no H.264 encoder";
  const SampledClip &clip = Clip("keys.mkv", 12);
  VideoReader reader(clip.path);
  std::vector<int64_t> every;
  for (int64_t index = 0; index < kFrames; ++index) every.push_back(index);
  std::atomic<int> looked{0};
  EXPECT_THROW(SampleFrames(reader, every, 4, 3,
                            [&](const RgbImage &, int64_t index, int) {
                              ++looked;
                              if (index == 30) throw std::runtime_error("looked at frame 30");
                            }),
               std::runtime_error);
  EXPECT_LT(looked.load(), kFrames);
}

}  // namespace
}  // namespace pelloran::cli_test
