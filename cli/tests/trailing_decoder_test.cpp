// The trailing decoder gives a reader's frames again, bit for bit, through
// the reader's seeks and its reading again from the start; where its decoding
// comes out otherwise than the reader's, or the reader ended before a frame,
// it says so instead of giving another frame.
#include "cli/media/trailing_decoder.h"

#include <future>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace pelloran::cli_test {
namespace {

constexpr AVRational kFrameRate = {25, 1};
constexpr int kFrames = 36;

std::vector<RgbImage> Frames() {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < kFrames; ++frame) frames.push_back(TextPicture(64, 48, 3, frame));
  return frames;
}

// A YUV frame's samples, row by row, without the rows' padding.
std::string Samples(const AVFrame &frame) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
  std::string samples;
  for (int plane = 0; plane < av_pix_fmt_count_planes(format); ++plane) {
    const int rowBytes = av_image_get_linesize(format, frame.width, plane);
    const int rows =
        plane == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, descriptor->log2_chroma_h);
    for (int row = 0; row < rows; ++row) {
      samples.append(
          reinterpret_cast<const char *>(frame.data[plane] + row * frame.linesize[plane]),
          static_cast<size_t>(rowBytes));
    }
  }
  return samples;
}

struct Seen {
  int64_t serial = 0;
  int64_t pts = 0;
  std::string samples;  // a YUV frame's
  RgbImage picture;     // an RGB frame
};

// Reads up to `count` frames, noting each as the reader gave it.
void ReadFrames(VideoReader &reader, int count, std::vector<Seen> &seen) {
  for (int got = 0; got < count;) {
    const VideoReader::Item item = reader.Next();
    if (item == VideoReader::Item::kEnd) return;
    if (item != VideoReader::Item::kFrame) continue;
    Seen frame;
    frame.serial = reader.frameSerial();
    frame.pts = reader.framePts();
    if (reader.keepsYuvFrames()) {
      frame.samples = Samples(reader.yuvFrame());
    } else {
      frame.picture = reader.frame();
    }
    seen.push_back(std::move(frame));
    ++got;
  }
}

TEST(TrailingDecoder, GivesTheReadersFramesAgainThroughSeeksAndRewinds) {
  if (avcodec_find_encoder(AV_CODEC_ID_H264) == nullptr) GTEST_SKIP() << "no H.264 encoder";
  const struct {
    const char *name;
    const char *file;
    AVCodecID codec;
    bool openGops;
    bool yuv;  // else turned into RGB
  } cases[] = {
      {"H.264 with B-frames", "gop.mkv", AV_CODEC_ID_H264, false, true},
      {"H.264 with open GOPs in MPEG-TS", "open.ts", AV_CODEC_ID_H264, true, true},
      {"H.264 turned into RGB", "gop.mp4", AV_CODEC_ID_H264, false, false},
      {"FFV1 4:2:0", "ffv1.mkv", AV_CODEC_ID_FFV1, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = dir.File(c.file);
    WriteSubsampledClip(input, Frames(), kFrameRate, c.codec, false, 10, c.openGops);
    VideoReader reader(input);
    if (c.yuv) reader.KeepYuvFrames();
    TrailingDecoder trailing(reader);
    // A few frames, a seek before the middle and on from there, then all
    // again from the start: the reader's decoder flushed and opened anew.
    std::vector<Seen> seen;
    ReadFrames(reader, 5, seen);
    const VideoInfo &info = reader.info();
    const int64_t middle =
        info.videoStart + av_rescale_q(kFrames / 2, av_inv_q(kFrameRate), info.timeBase);
    ASSERT_TRUE(reader.SeekBefore(middle, 1));
    ReadFrames(reader, 8, seen);
    reader.Rewind();
    ReadFrames(reader, kFrames, seen);
    trailing.Close();
    ASSERT_EQ(seen.size(), size_t{5 + 8 + kFrames});

    // Every other frame, the others decoded and dropped on the way; some
    // decoded ahead, a frame before them passed over after that.
    for (size_t at = 0; at < seen.size(); at += 2) {
      SCOPED_TRACE("frame " + std::to_string(at));
      if (at % 6 == 2) {
        trailing.DecodeAhead(seen[at].serial);
        trailing.PassOver(seen[at - 1].serial);
      }
      if (c.yuv) {
        const AVFrame &frame = trailing.Frame(seen[at].serial);
        EXPECT_EQ(frame.best_effort_timestamp, seen[at].pts);
        EXPECT_TRUE(Samples(frame) == seen[at].samples);
      } else {
        EXPECT_TRUE(SameImage(seen[at].picture, trailing.Picture(seen[at].serial)));
      }
    }
  }
}

TEST(TrailingDecoder, SaysWhereItsDecodingDiffers) {
  if (avcodec_find_encoder(AV_CODEC_ID_H264) == nullptr) GTEST_SKIP() << "no H.264 encoder";
  TempDir dir;
  const std::string input = dir.File("gop.mkv");
  WriteSubsampledClip(input, Frames(), kFrameRate, AV_CODEC_ID_H264, false, 10, false);
  VideoReader reader(input);
  reader.KeepYuvFrames();
  TrailingDecoder trailing(reader);
  std::vector<Seen> seen;
  ReadFrames(reader, kFrames, seen);
  trailing.Close();
  ASSERT_EQ(seen.size(), size_t{kFrames});

  // The reader's steps replayed to another trailing decoder, but for the
  // timestamp of frame 6.
  VideoReader idle(input);
  idle.KeepYuvFrames();
  TrailingDecoder otherwise(idle);
  int64_t frames = 0;
  for (int64_t at = 0;; ++at) {
    const DecodingLog::Event *event = trailing.log().WaitFor(at);
    if (event == nullptr) break;
    switch (event->kind) {
      case DecodingLog::Event::Kind::kPacket:
        otherwise.log().Sent(event->packet.get());
        break;
      case DecodingLog::Event::Kind::kFlush:
        otherwise.log().Flushed();
        break;
      case DecodingLog::Event::Kind::kReopen:
        otherwise.log().Reopened();
        break;
      case DecodingLog::Event::Kind::kFrame:
        otherwise.log().Received(event->pts + (frames++ == 6 ? 1 : 0));
        break;
    }
  }
  otherwise.Close();
  EXPECT_EQ(otherwise.Frame(5).best_effort_timestamp, seen[5].pts);
  try {
    otherwise.Frame(6);
    ADD_FAILURE() << "frame 6 came at another time";
  } catch (const CliError &error) {
    EXPECT_EQ(std::string(error.what()),
              input + ": its video decoded a second time differs from the first decoding: frame " +
                  "6 has timestamp " + std::to_string(seen[6].pts) + ", not " +
                  std::to_string(seen[6].pts + 1));
  }

  // Past the reader's last frame.
  try {
    trailing.Frame(kFrames);
    ADD_FAILURE() << "a frame the reader never decoded";
  } catch (const CliError &error) {
    EXPECT_NE(std::string(error.what()).find("it ends before frame " + std::to_string(kFrames)),
              std::string::npos)
        << error.what();
  }
}

// A call waiting for the reader returns when the run stops.
TEST(TrailingDecoder, CancelEndsAWait) {
  TempDir dir;
  const std::string input = dir.File("in.mkv");
  WriteSubsampledClip(input, Frames(), kFrameRate);
  VideoReader reader(input);
  TrailingDecoder trailing(reader);
  std::future<void> waiting = std::async(std::launch::async, [&trailing] { trailing.Picture(0); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  trailing.Cancel();
  EXPECT_THROW(waiting.get(), CliError);
}

}  // namespace
}  // namespace pelloran::cli_test
