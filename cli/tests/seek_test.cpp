// Seeking: --frame and --time decode from the keyframe before the frame they
// pick; --from and --to write that part of the video with its other streams,
// on a clock that starts at --from.
#include "cli/media/video_reader.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};
constexpr std::array<int, 4> kTextRect = {2, 2, 60, 44};
const std::string kRect = "2,2,60,44";

std::vector<RgbImage> Frames(int count) {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < count; ++frame) frames.push_back(TextPicture(64, 48, 3, frame));
  return frames;
}

bool HaveH264Encoder() { return avcodec_find_encoder(AV_CODEC_ID_H264) != nullptr; }

// Microseconds as --time takes them, in seconds.
std::string SecondsText(int64_t microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(microseconds / 1000000),
                static_cast<long long>(microseconds % 1000000));
  return text;
}

struct SeekClip {
  const char *name;
  const char *file;
  bool lossyH264;  // else an RGB clip through VideoWriter
  bool openGops = false;
};

void PrintTo(const SeekClip &clip, std::ostream *out) { *out << clip.file; }

class SeekIn : public ::testing::TestWithParam<SeekClip> {};

// The frame --frame or --time writes is the one decoding the whole clip from
// its start gives, in clips whose keyframes are every 12th frame (FFV1's own),
// every 10th with B-frames between (H.264; MPEG-TS has no index to seek by;
// open GOPs refer to frames before their keyframe) or only the first.
TEST_P(SeekIn, FrameAndTimePickTheFrameDecodingFromTheStartGives) {
  const SeekClip &clip = GetParam();
  if (clip.lossyH264 && !HaveH264Encoder()) GTEST_SKIP() << "this FFmpeg has no H.264 encoder";
  const std::vector<RgbImage> frames = Frames(30);
  TempDir dir;
  const std::string input = dir.File(clip.file);
  if (clip.lossyH264) {
    // With open GOPs every 12th frame, FFmpeg's decoder reports damage when it
    // starts at a keyframe after a seek; decoding then starts from the file's start.
    WriteSubsampledClip(input, frames, kFrameRate, AV_CODEC_ID_H264, false, clip.openGops ? 12 : 10,
                        clip.openGops);
  } else if (std::string(clip.file) == "in.mp4") {
    WriteTestClip(input, VideoContainer::kMp4, frames, kFrameRate, {});
  } else {
    WriteTestClip(input, VideoContainer::kMatroska, frames, kFrameRate, {true, true});
  }
  const DecodedClip decoded = ReadClip(input);
  ASSERT_EQ(decoded.frames.size(), frames.size());
  // --time counts from the start of the file, as players and ffmpeg do.
  const int64_t fileStart = VideoReader(input).info().fileStart;
  const auto timeOf = [&](size_t index) {
    return av_rescale_q(decoded.pts[index], decoded.timeBase, AV_TIME_BASE_Q) - fileStart;
  };

  const auto expectFrame = [&](const std::vector<std::string> &picker, size_t index) {
    SCOPED_TRACE(picker[0] + " " + picker[1]);
    std::vector<std::string> arguments{"--quiet", "--preview", "--overwrite", "--rect", kRect};
    arguments.insert(arguments.end(), picker.begin(), picker.end());
    arguments.push_back(input);
    arguments.push_back(dir.File("frame.png"));
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameImage(FilterDirectly(decoded.frames[index], kTextRect, true),
                          ReadPngFile(dir.File("frame.png"))))
        << "expected frame " << index;
  };
  for (const size_t index : {0, 1, 9, 10, 11, 12, 13, 23, 29}) {
    expectFrame({"--frame", std::to_string(index)}, index);
  }
  // --time T: the first frame at or after T, as ffmpeg -ss T picks it.
  for (const size_t index : {0, 10, 17, 29}) {
    expectFrame({"--time", SecondsText(timeOf(index))}, index);
    if (index + 1 < frames.size()) {
      expectFrame({"--time", SecondsText(timeOf(index) + 1000)}, index + 1);
    }
  }
  const RunResult past = RunPelloran(
      {"--quiet", "--preview", "--rect", kRect, "--frame", "30", input, dir.File("past.png")});
  // The last line: lossy clips get a warning first.
  EXPECT_EQ(past.exitCode, 1);
  EXPECT_NE(past.err.find("--frame 30 is past its last frame (30 frames)\n"), std::string::npos)
      << past.err;
}

INSTANTIATE_TEST_SUITE_P(Clips, SeekIn,
                         ::testing::Values(SeekClip{"Ffv1Mkv", "in.mkv", false},
                                           SeekClip{"LosslessMp4", "in.mp4", false},
                                           SeekClip{"H264Mkv", "gop.mkv", true},
                                           SeekClip{"H264Mp4", "gop.mp4", true},
                                           SeekClip{"H264Ts", "gop.ts", true},
                                           SeekClip{"H264OpenGopsMkv", "open.mkv", true, true},
                                           SeekClip{"H264OpenGopsTs", "open.ts", true, true}),
                         [](const ::testing::TestParamInfo<SeekClip> &info) {
                           return std::string(info.param.name);
                         });

// Byte offset and size of video packet `index` in the file.
std::pair<int64_t, int> VideoPacketPlace(const std::string &path, int index) {
  AVFormatContext *format = nullptr;
  EXPECT_EQ(avformat_open_input(&format, path.c_str(), nullptr, nullptr), 0);
  AVPacket *packet = av_packet_alloc();
  std::pair<int64_t, int> place{-1, 0};
  for (int video = 0; av_read_frame(format, packet) >= 0; av_packet_unref(packet)) {
    if (format->streams[packet->stream_index]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (video++ == index) {
      place = {packet->pos, packet->size};
      av_packet_unref(packet);
      break;
    }
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return place;
}

// A Matroska clip of `frames` with eight bytes in the middle of the packet
// of frame `damaged` garbled.
void WriteClipDamagedAt(const std::string &path, const std::vector<RgbImage> &frames, int damaged) {
  WriteTestClip(path, VideoContainer::kMatroska, frames, kFrameRate, {});
  const auto [offset, size] = VideoPacketPlace(path, damaged);
  ASSERT_GT(offset, 0);
  std::string bytes = ReadFileBytes(path);
  for (int64_t at = offset + size / 2; at < offset + size / 2 + 8; ++at) {
    bytes[static_cast<size_t>(at)] = static_cast<char>(bytes[static_cast<size_t>(at)] ^ 0x5A);
  }
  WriteFileBytes(path, bytes);
}

// Only the frames from the keyframe before the one picked are decoded: a
// damaged frame of an earlier stretch (FFV1 starts one every 12 frames) is
// never reached, while a frame after it in its own stretch cannot be had.
TEST(Seek, DecodingStartsAtTheKeyframeBeforeThePickedFrame) {
  TempDir dir;
  const std::vector<RgbImage> frames = Frames(30);
  const std::string input = dir.File("in.mkv");
  ASSERT_NO_FATAL_FAILURE(WriteClipDamagedAt(input, frames, 4));

  const struct {
    std::vector<std::string> picker;
    int frame;  // -1: the damage is reached
  } cases[] = {
      {{"--frame", "3"}, 3},   {{"--frame", "4"}, -1},  {{"--frame", "11"}, -1},
      {{"--frame", "12"}, 12}, {{"--frame", "27"}, 27}, {{"--time", "0.5"}, 13},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.picker[0] + " " + c.picker[1]);
    std::vector<std::string> arguments{"--quiet", "--overwrite", "--rect", kRect};
    arguments.insert(arguments.end(), c.picker.begin(), c.picker.end());
    arguments.push_back(input);
    arguments.push_back(dir.File("frame.png"));
    const RunResult run = RunPelloran(arguments);
    if (c.frame < 0) {
      ExpectOneLineError(run, 1, "damaged or truncated video");
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameImage(FilterDirectly(frames[static_cast<size_t>(c.frame)], kTextRect, false),
                          ReadPngFile(dir.File("frame.png"))));
  }
}

// With a window of frames around the picked one, damage after it ends the
// window there: the frame is written, filled from the frames before the
// damage, with a warning. Damage between the keyframe the window starts from
// and the picked frame stays an error, as does a frame past the end.
TEST(Seek, DamageAfterThePickedFrameEndsItsWindow) {
  TempDir dir;
  const std::vector<RgbImage> frames = Frames(30);
  const std::string input = dir.File("in.mkv");
  ASSERT_NO_FATAL_FAILURE(WriteClipDamagedAt(input, frames, 4));

  const struct {
    std::vector<std::string> picker;
    const char *message;  // the error; nullptr: written, with the warning
  } cases[] = {
      {{"--frame", "2"}, nullptr},
      {{"--frame", "6"}, "damaged or truncated video"},
      {{"--frame", "30"}, "--frame 30 is past its last frame (30 frames)"},
      {{"--time", "5"}, "--time 5 is past its last frame (at 1.160 s)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.picker[0] + " " + c.picker[1]);
    // Five frames each way.
    std::vector<std::string> arguments{"--quiet", "--overwrite", "--tolerant", "--window",
                                       "0.2",     "--rect",      kRect};
    arguments.insert(arguments.end(), c.picker.begin(), c.picker.end());
    arguments.push_back(input);
    arguments.push_back(dir.File("frame.png"));
    const RunResult run = RunPelloran(arguments);
    if (c.message != nullptr) {
      ExpectOneLineError(run, 1, c.message);
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("pelloran: warning: " + input + ": damaged or truncated video after "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("; the frame is filled from the frames before the damage\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadPngFile(dir.File("frame.png")).width, 64);
  }
}

int64_t Milliseconds(int64_t pts, AVRational timeBase) {
  return av_rescale_q(pts, timeBase, AVRational{1, 1000});
}

// --from and --to: the frames and the packets of the other streams whose
// timestamps lie in [from, to), on a clock that starts at --from, as ffmpeg's
// -ss and -to before -i give them; --to alone keeps INPUT's clock.
TEST(Seek, FromAndToWriteThatPartWithItsAudioAndSubtitles) {
  const std::vector<RgbImage> frames = Frames(30);
  struct PartCase {
    const char *name;
    std::string file;
    std::vector<std::string> part;
    int64_t fromMs;
    int64_t toMs;
    bool lossy;
    bool openGops = false;
  };
  std::vector<PartCase> cases = {
      {"middle", "in.mkv", {"--from", "0.3", "--to", "0:00.9"}, 300, 900, false},
      {"from a frame's own time", "in.mkv", {"--from", "0.44"}, 440, INT64_MAX, false},
      {"up to", "in.mkv", {"--to", "0.5"}, 0, 500, false},
  };
  if (HaveH264Encoder()) {
    for (const char *file : {"gop.mkv", "gop.ts"}) {
      cases.push_back(
          {"H.264 between keyframes", file, {"--from", "0.5", "--to", "1"}, 500, 1000, true});
      // Started at the last keyframe, FFmpeg's decoder drops the last frame of
      // this open GOP; the part starts a keyframe earlier.
      cases.push_back({"H.264 with open GOPs, the last one",
                       file,
                       {"--from", "1.13"},
                       1130,
                       INT64_MAX,
                       true,
                       true});
    }
  }
  for (const PartCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.file);
    TempDir dir;
    const std::string input = dir.File(c.file);
    if (c.lossy) {
      WriteSubsampledClip(input, frames, kFrameRate, AV_CODEC_ID_H264, false, 10, c.openGops);
    } else {
      WriteTestClip(input, VideoContainer::kMatroska, frames, kFrameRate, {true, true});
    }
    // The module alone, as FilterDirectly runs it, also on the lossy clips.
    std::vector<std::string> arguments{"--quiet", "--exact", "--lossless", "--rect", kRect};
    arguments.insert(arguments.end(), c.part.begin(), c.part.end());
    arguments.push_back(input);
    arguments.push_back(dir.File("out.mkv"));
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const DecodedClip in = ReadClip(input);
    const DecodedClip out = ReadClip(dir.File("out.mkv"));
    // --from and --to count from the start of the file (MPEG-TS starts at 0.08 s).
    const int64_t startMs = VideoReader(input).info().fileStart / 1000;
    const bool shifted = c.part[0] == "--from";
    const int64_t shiftMs = shifted ? startMs + c.fromMs : 0;
    std::vector<size_t> wanted;
    for (size_t index = 0; index < in.frames.size(); ++index) {
      const int64_t ms = Milliseconds(in.pts[index], in.timeBase) - startMs;
      if (ms >= c.fromMs && ms < c.toMs) wanted.push_back(index);
    }
    ASSERT_EQ(out.frames.size(), wanted.size());
    for (size_t index = 0; index < wanted.size(); ++index) {
      const size_t source = wanted[index];
      EXPECT_TRUE(SameImage(FilterDirectly(in.frames[source], kTextRect, false), out.frames[index]))
          << "frame " << index << " of the part, " << source << " of INPUT";
      EXPECT_EQ(Milliseconds(out.pts[index], out.timeBase),
                Milliseconds(in.pts[source], in.timeBase) - shiftMs)
          << "frame " << index;
    }
    // The other streams are in the Matroska clips, where all count in milliseconds.
    std::vector<PacketRecord> expected;
    for (const PacketRecord &packet : in.packets) {
      if (packet.pts >= c.fromMs && packet.pts < c.toMs) {
        expected.push_back(packet);
        expected.back().pts -= shiftMs;
      }
    }
    ASSERT_EQ(out.packets.size(), expected.size());
    if (!c.lossy) {
      EXPECT_GT(expected.size(), 4u);
    }
    for (size_t index = 0; index < expected.size(); ++index) {
      EXPECT_EQ(out.packets[index].type, expected[index].type) << "packet " << index;
      EXPECT_EQ(out.packets[index].pts, expected[index].pts) << "packet " << index;
      EXPECT_EQ(out.packets[index].data, expected[index].data) << "packet " << index;
    }
  }
}

}  // namespace
}  // namespace pelloran::cli_test
