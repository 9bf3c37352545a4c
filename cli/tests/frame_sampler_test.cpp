// The frames a search looks at: each wanted frame once, as decoding the video
// from its start gives it, however the frames are shared among decoders and
// lookers, and whatever keyframes the video has; and the search's count of them.
#include "cli/find/frame_sampler.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/find/text_finder.h"
#include "cli/host/filter_host.h"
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

// The clip with bits flipped in its frames' data, past the headers.
std::string DamagedCopy(const SampledClip &clip, const TempDir &dir) {
  std::string bytes = ReadFileBytes(clip.path);
  for (size_t at = bytes.size() / 4; at < bytes.size() * 3 / 4; at += bytes.size() / 40) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  }
  const std::string damaged = dir.File("damaged.mkv");
  WriteFileBytes(damaged, bytes);
  return damaged;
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
    bool fast;  // frame threads where decoders would wait
  } cases[] = {
      {"one keyframe, many decoders", "one.mkv", kFrames, dense, 4, 3, false},
      {"one keyframe, on frame threads", "one.mkv", kFrames, dense, 4, 3, true},
      {"keyframes in Matroska", "keys.mkv", 12, dense, 3, 4, false},
      {"keyframes in MP4", "keys.mp4", 12, dense, 4, 1, false},
      {"fewer keyframes than decoders", "keys.mp4", 25, {0, 3, 24, 25, 26, 50, 59}, 8, 2, false},
      {"fewer keyframes, on frame threads", "keys.mp4", 25, {0, 3, 24, 25, 26, 50, 59}, 8, 2, true},
      {"one decoder, one looker", "keys.mkv", 12, {5, 6, 7, 40}, 1, 1, false},
      {"frames past the end left out", "keys.mp4", 12, {10, 58, 59, 60, 75}, 2, 2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const SampledClip &clip = Clip(c.file, c.keyframeInterval);
    ASSERT_EQ(clip.decoded.frames.size(), static_cast<size_t>(kFrames));
    VideoReader reader(clip.path);
    std::mutex mutex;
    std::map<int64_t, int> seen;
    std::atomic<int> mismatches{0};
    const bool repeatable = SampleFrames(
        reader, c.wanted, c.decoders, c.lookers, c.fast,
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
    EXPECT_TRUE(repeatable);
    EXPECT_EQ(mismatches.load(), 0);
    std::map<int64_t, int> expected;
    for (const int64_t index : c.wanted) {
      if (index < kFrames) expected[index] = 1;
    }
    EXPECT_EQ(seen, expected);
  }
}

// Damage that frame threads conceal differently from run to run: the fast
// call says so, and the repeatable one gives the same frames every time.
TEST(SampleFrames, DamageOnFrameThreadsAsksForTheRepeatableWay) {
  if (avcodec_find_encoder(AV_CODEC_ID_H264) == nullptr) GTEST_SKIP() << "no H.264 encoder";
  TempDir dir;
  const std::string damaged = DamagedCopy(Clip("one.mkv", kFrames), dir);
  VideoReader reader(damaged);
  std::vector<int64_t> every;
  for (int64_t index = 0; index < kFrames; ++index) every.push_back(index);
  const auto sample = [&](bool fast, std::map<int64_t, std::vector<uint8_t>> &frames) {
    std::mutex mutex;
    return SampleFrames(reader, every, 4, 2, fast,
                        [&](const RgbImage &picture, int64_t index, int) {
                          std::lock_guard<std::mutex> lock(mutex);
                          frames[index] = picture.samples;
                        });
  };
  std::map<int64_t, std::vector<uint8_t>> fast, first, second;
  EXPECT_FALSE(sample(true, fast));
  EXPECT_TRUE(sample(false, first));
  EXPECT_TRUE(sample(false, second));
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST(SampleFrames, ALookersErrorStopsTheSearchAndComesOut) {
  if (avcodec_find_encoder(AV_CODEC_ID_H264) == nullptr) GTEST_SKIP() << "no H.264 encoder";
  const SampledClip &clip = Clip("keys.mkv", 12);
  std::vector<int64_t> every;
  for (int64_t index = 0; index < kFrames; ++index) every.push_back(index);
  // Every look fails, so each looker looks at most once: any looker that
  // went on taking frames after an error would look again.
  for (const int lookers : {1, 3}) {
    SCOPED_TRACE(lookers);
    VideoReader reader(clip.path);
    std::atomic<int> looked{0};
    try {
      SampleFrames(reader, every, 4, lookers, false, [&](const RgbImage &, int64_t index, int) {
        ++looked;
        throw std::runtime_error("looked at frame " + std::to_string(index));
      });
      ADD_FAILURE() << "the search went on past the error";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()).rfind("looked at frame ", 0), 0u) << error.what();
    }
    EXPECT_GE(looked.load(), 1);
    EXPECT_LE(looked.load(), lookers);
  }
}

// The search tells its progress from 0 of the frames it wants, a frame at a
// time; looking again the repeatable way after damage starts again from 0.
TEST(FindText, ProgressCountsEachFrameLookedAt) {
  if (avcodec_find_encoder(AV_CODEC_ID_H264) == nullptr) GTEST_SKIP() << "no H.264 encoder";
  TempDir dir;
  const struct {
    const char *name;
    std::string path;
    bool lookedAgain;
  } cases[] = {
      {"sound", Clip("one.mkv", kFrames).path, false},
      {"damaged", DamagedCopy(Clip("one.mkv", kFrames), dir), true},
  };
  FilterHost host(PELLORAN_MODULE_PATH);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VideoReader reader(c.path);
    std::vector<std::pair<int64_t, int64_t>> told;
    const FindResult result =
        FindTextInVideo(host, reader, std::nullopt, kDefaultFindMargin, 0, 0,
                        [&](int64_t looked, int64_t wanted) { told.emplace_back(looked, wanted); });
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front().first, 0);
    EXPECT_EQ(told.back().first, result.counts.framesLooked);
    int restarts = 0;
    for (size_t call = 1; call < told.size(); ++call) {
      EXPECT_EQ(told[call].second, kFrames);
      if (told[call].first == 0) {
        ++restarts;
      } else {
        EXPECT_EQ(told[call].first, told[call - 1].first + 1) << "call " << call;
      }
    }
    // One core decodes the repeatable way at once.
    EXPECT_EQ(restarts, c.lookedAgain && SamplingDecoders() > 1 ? 1 : 0);
  }
}

}  // namespace
}  // namespace pelloran::cli_test
