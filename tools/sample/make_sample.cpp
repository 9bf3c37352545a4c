// pelloran_sample DIR: writes DIR/sample.png and DIR/sample.mkv, a picture and
// a two-second FFV1 clip (with a tone as its audio) carrying a few lines of
// shadowed overlay text, and prints the --rect that covers the text.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/media/png_io.h"
#include "cli/media/video_writer.h"
#include "tools/sample/scene.h"

namespace {

using pelloran::RgbImage;
using pelloran::sample::Box;
using pelloran::sample::Colour;

// At scale 2 each glyph is 10 by 14 pixels. 48 frames at 24 per second make the two-second clip.
constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kScale = 2;
constexpr int kTextLeft = 12;
constexpr int kTextTop = 14;
constexpr int kFrameCount = 48;
constexpr int kFramesPerSecond = 24;
constexpr int kSampleRate = 48000;
constexpr int kSamplesPerPacket = 1024;
// Seeds the background noise, so every run draws the same pictures.
constexpr uint32_t kSeed = 20240611;

struct Line {
  std::string text;
  Colour colour;
};

const std::vector<Line> kLines = {
    {"[12:04] PLAYER ONE JOINED", {255, 255, 255}},
    {"[12:05] HP 100  MP 42", {255, 226, 84}},
    {"> GOOD GAME, WELL PLAYED!", {96, 220, 255}},
    {"[12:06] SCORE 3 - 1", {255, 140, 200}},
};

// Draws the log with its top line at `top`; a last line counts the frames.
Box DrawLog(RgbImage &image, int top, int frameIndex) {
  // `covered` starts at the left margin and `top` with zero size. Its width grows to the widest
  // line and its height runs to the bottom of the last line's box. With four lines at scale 2,
  // LineHeight is (7 + 2) * 2 = 18 and each box is 15 tall, so h = 3 * 18 + 15 = 69. A negative
  // frameIndex leaves out the counter line, as the still picture does.
  Box covered{kTextLeft, top, 0, 0};
  int y = top;
  std::vector<Line> lines = kLines;
  if (frameIndex >= 0) lines.push_back({"FRAME " + std::to_string(frameIndex), {160, 255, 140}});
  for (const Line &line : lines) {
    const Box box =
        pelloran::sample::DrawShadowedText(image, kTextLeft, y, line.text, line.colour, kScale);
    covered.w = std::max(covered.w, box.w);
    covered.h = box.y + box.h - top;
    y += pelloran::sample::LineHeight(kScale);
  }
  return covered;
}

void WritePicture(const std::string &path) {
  RgbImage image(kWidth, kHeight, 3);
  // The still picture uses frame 0's background, with the log at kTextTop and no counter.
  pelloran::sample::DrawBackground(image, 0, kSeed);
  DrawLog(image, kTextTop, -1);
  FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw pelloran::CliError(path + ": " + std::strerror(errno));
  pelloran::WritePng(file, image, pelloran::PngMetadata{}, path);
  if (std::fclose(file) != 0) throw pelloran::CliError(path + ": " + std::strerror(errno));
}

void WriteClip(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw pelloran::CliError(path + ": " + std::strerror(errno));
  {
    // The writer lives in this block, so it is destroyed before the descriptor is closed below.
    pelloran::VideoOutputFormat outputFormat;
    outputFormat.width = kWidth;
    outputFormat.height = kHeight;
    outputFormat.timeBase = AVRational{1, kFramesPerSecond};
    outputFormat.frameRate = AVRational{kFramesPerSecond, 1};
    pelloran::VideoWriter writer(pelloran::VideoContainer::kMatroska, fd, true, outputFormat, path);

    // Mono 16-bit little-endian PCM. The parameters are freed right after AddPacketStream, so the
    // writer must take what it needs during that call.
    AVCodecParameters *audio = avcodec_parameters_alloc();
    audio->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codec_id = AV_CODEC_ID_PCM_S16LE;
    audio->sample_rate = kSampleRate;
    av_channel_layout_default(&audio->ch_layout, 1);
    audio->format = AV_SAMPLE_FMT_S16;
    audio->bits_per_coded_sample = 16;
    const int audioStream = writer.AddPacketStream(*audio, AVRational{1, kSampleRate});
    avcodec_parameters_free(&audio);
    // Begin comes after every stream has been added.
    writer.Begin();

    // 48 * 48000 / 24 = 96000 samples, two seconds at 48 kHz.
    const int totalSamples = kFrameCount * kSampleRate / kFramesPerSecond;
    int samplesWritten = 0;
    AVPacket *packet = av_packet_alloc();
    RgbImage image(kWidth, kHeight, 3);
    for (int frame = 0; frame < kFrameCount; ++frame) {
      pelloran::sample::DrawBackground(image, frame, kSeed);
      // The log scrolls up one pixel every other frame.
      DrawLog(image, kTextTop + 24 - frame / 2, frame);
      writer.WriteFrame(image, frame, 1);

      // Audio is written until it reaches the end of the current frame. Packets are not cut at
      // samplesDue, so after frame 0, which is due 2000 samples, two full packets take it to 2048.
      // Only the final packet is shortened, by totalSamples.
      const int samplesDue = (frame + 1) * kSampleRate / kFramesPerSecond;
      while (samplesWritten < samplesDue && samplesWritten < totalSamples) {
        const int count = std::min(kSamplesPerPacket, totalSamples - samplesWritten);
        // Each sample is a 440 Hz sine at amplitude 6000, stored low byte first.
        av_new_packet(packet, count * 2);
        for (int i = 0; i < count; ++i) {
          const double t = static_cast<double>(samplesWritten + i) / kSampleRate;
          const auto value =
              static_cast<int16_t>(std::lround(6000.0 * std::sin(2 * M_PI * 440.0 * t)));
          packet->data[2 * i] = static_cast<uint8_t>(value & 0xFF);
          packet->data[2 * i + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
        }
        // Timestamps count samples, matching the stream's 1/48000 time base.
        packet->pts = packet->dts = samplesWritten;
        packet->duration = count;
        writer.WritePacket(packet, audioStream);
        samplesWritten += count;
      }
    }
    av_packet_free(&packet);
    writer.Finish();
  }
  if (::close(fd) != 0) throw pelloran::CliError(path + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
  // A single argument starting with '-' is refused, so an option is not taken for a directory.
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: pelloran_sample DIR\n");
    return 2;
  }
  const std::string directory = argv[1];
  try {
    WritePicture(directory + "/sample.png");
    WriteClip(directory + "/sample.mkv");
  } catch (const pelloran::CliError &error) {
    std::fprintf(stderr, "pelloran_sample: %s\n", error.what());
    return 1;
  }
  // Covers the log in the picture and wherever it scrolls in the clip.
  RgbImage probe(kWidth, kHeight, 3);
  // Frame 99 gives a two-digit counter, as long as any counter in the 48-frame clip. The printed
  // rectangle adds a 4-pixel margin on every side and 24 pixels of height for the scroll.
  const Box log = DrawLog(probe, kTextTop, 99);
  const int scroll = 24;
  std::printf("%d,%d,%d,%d\n", log.x - 4, log.y - 4, log.w + 8, log.h + scroll + 8);
  return 0;
}
