// The streams beside the video: text subtitles converted where the container
// cannot hold them, subtitles that cannot go refused or dropped on request,
// and rotation, HDR metadata, language, dispositions and side data kept where
// the container can hold them, with one warning line naming what it cannot;
// the chapters cut to the part written.
#include <fcntl.h>
#include <unistd.h>

#include <ostream>
#include <regex>

#include "cli/media/video_reader.h"
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
}

namespace pelloran::cli_test {
namespace {

// Frames are 1/25 s apart, so the kFrames pictures make a clip of 0.32 s.
constexpr AVRational kFrameRate = {25, 1};
// Eight frames; the subtitle tests expect the written clip to carry half as many subtitle lines,
// that is four.
constexpr int kFrames = 8;

// Builds kFrames pictures of the given size, passing each frame's index to TextPicture so every
// frame is drawn for its own position in the clip.
std::vector<RgbImage> Frames(int w, int h) {
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < kFrames; ++frame) frames.push_back(TextPicture(w, h, 3, frame));
  return frames;
}

// An input file closed after reading its header, for its streams' properties.
class Probe {
 public:
  // Opening and then probing the stream info fills codec parameters and stream side data that the
  // tests read. Any failure throws with the path, so a missing or unreadable output fails the test
  // instead of crashing it.
  explicit Probe(const std::string &path) {
    if (avformat_open_input(&format_, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format_, nullptr) < 0) {
      throw std::runtime_error("cannot probe " + path);
    }
  }
  // avformat_close_input frees the context and sets the pointer back to null.
  ~Probe() { avformat_close_input(&format_); }
  // Copies are deleted because two Probe objects would close the same context twice.
  Probe(const Probe &) = delete;
  Probe &operator=(const Probe &) = delete;

  unsigned streamCount() const { return format_->nb_streams; }
  // Does no bounds check, so callers first compare the index against streamCount().
  const AVStream &stream(unsigned index) const { return *format_->streams[index]; }
  // The first stream of `type`; null when there is none.
  const AVStream *first(AVMediaType type) const {
    // Scans in stream order, so the stream of `type` with the lowest index wins.
    for (unsigned index = 0; index < format_->nb_streams; ++index) {
      if (format_->streams[index]->codecpar->codec_type == type) return format_->streams[index];
    }
    return nullptr;
  }
  // Returns an empty string when the key is absent, so a comparison against an expected value
  // fails instead of dereferencing null.
  std::string tag(const AVStream &stream, const char *key) const {
    const AVDictionaryEntry *entry = av_dict_get(stream.metadata, key, nullptr, 0);
    return entry != nullptr ? entry->value : "";
  }
  // Gives Chapters() access to the container's chapter list.
  const AVFormatContext &format() const { return *format_; }

 private:
  // Owned by the Probe and null until avformat_open_input succeeds.
  AVFormatContext *format_ = nullptr;
};

// The video stream's display-matrix angle in degrees as libavutil reports it, or nullopt when the
// stream carries no matrix; tests compare outputs against the input's value, so the sign
// convention never matters.
std::optional<double> Rotation(const std::string &path) {
  const Probe probe(path);
  const AVStream *video = probe.first(AVMEDIA_TYPE_VIDEO);
  const uint8_t *matrix = av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return std::nullopt;
  // The side data holds the 3x3 matrix as nine 32-bit integers, which av_display_rotation_get
  // reads.
  return av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
}

// How many items of side data of `type` the stream holds: one, or none where it was lost.
int SideDataCount(const AVStream &stream, AVPacketSideDataType type) {
  int count = 0;
  // Walks every side-data item, so a type written twice counts 2; the HDR test relies on this to
  // catch metadata that was given twice.
  for (int index = 0; index < stream.nb_side_data; ++index) {
    if (stream.side_data[index].type == type) ++count;
  }
  return count;
}

// A chapter in whole milliseconds. The defaulted == compares title, start and end, so whole
// vectors of chapters can go into EXPECT_EQ.
struct Chapter {
  std::string title;
  int64_t startMs = 0;
  int64_t endMs = 0;
  bool operator==(const Chapter &) const = default;
};
// Lets gtest print chapters readably when a comparison fails.
std::ostream &operator<<(std::ostream &out, const Chapter &chapter) {
  return out << chapter.title << " " << chapter.startMs << "-" << chapter.endMs << " ms";
}

// Reads every chapter of the file in order, with an empty title where none is set. Start and end
// are rescaled from the chapter's own time base to 1/1000 s, rounding to nearest; for example,
// 600000000 in a 1/1000000000 base becomes 600.
std::vector<Chapter> Chapters(const std::string &path) {
  const Probe probe(path);
  std::vector<Chapter> chapters;
  for (unsigned index = 0; index < probe.format().nb_chapters; ++index) {
    const AVChapter &chapter = *probe.format().chapters[index];
    const AVDictionaryEntry *title = av_dict_get(chapter.metadata, "title", nullptr, 0);
    chapters.push_back({title != nullptr ? title->value : "",
                        av_rescale_q(chapter.start, chapter.time_base, {1, 1000}),
                        av_rescale_q(chapter.end, chapter.time_base, {1, 1000})});
  }
  return chapters;
}

// Counts the newline-separated lines of `text` that contain `part` at least once; a line with two
// matches counts once, and empty text gives 0.
int LinesContaining(const std::string &text, const std::string &part) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it still counts, ending at the text's end.
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++count;
    // Skips past the newline. After the last line `start` passes the size and the loop ends, so a
    // trailing newline adds no empty line.
    start = end + 1;
  }
  return count;
}

// Each case writes a clip with video, subtitles and possibly a tone, runs the command, and checks
// the subtitle codec, the subtitle lines, the language and the forced flag. Where there is audio,
// its packets must be unchanged. The two same-container cases check that subtitles the container
// already holds go through as they are.
TEST(Streams, TextSubtitlesAreConvertedWhereTheContainerCannotHoldThem) {
  const struct {
    const char *name;
    VideoContainer inputContainer;
    const char *input;
    AVCodecID codec;
    // False where a Matroska input goes to .mp4: that tone, as the dropping test notes, is PCM,
    // which .mp4 would not take.
    bool audio;
    const char *output;
    const char *outputCodec;
  } cases[] = {
      {"mov_text into .mkv", VideoContainer::kMp4, "in.mp4", AV_CODEC_ID_MOV_TEXT, true, "out.mkv",
       "ass"},
      {"SubRip into .mp4", VideoContainer::kMatroska, "in.mkv", AV_CODEC_ID_SUBRIP, false,
       "out.mp4", "mov_text"},
      {"ASS into .mp4", VideoContainer::kMatroska, "in.mkv", AV_CODEC_ID_ASS, false, "out.mp4",
       "mov_text"},
      {"mov_text stays in .mp4", VideoContainer::kMp4, "in.mp4", AV_CODEC_ID_MOV_TEXT, true,
       "out.mp4", "mov_text"},
      {"ASS stays in .mkv", VideoContainer::kMatroska, "in.mkv", AV_CODEC_ID_ASS, true, "out.mkv",
       "ass"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first argument asks for a tone stream; the second asks for subtitles.
    ClipStreams streams(c.audio, true);
    streams.subtitleCodec = c.codec;
    WriteTestClip(dir.File(c.input), c.inputContainer, Frames(64, 48), kFrameRate, streams);

    // The rectangle lies inside the 64x48 picture.
    const RunResult run =
        RunPelloran({"--quiet", "--rect", "2,2,50,40", dir.File(c.input), dir.File(c.output)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // A conversion counts as keeping the subtitles, so no "cannot hold" warning may appear.
    EXPECT_EQ(LinesContaining(run.err, "cannot hold"), 0) << run.err;

    std::string codec;
    const std::vector<SubtitleLine> in = ReadSubtitleLines(dir.File(c.input));
    // `codec` receives the name of the output's subtitle codec.
    const std::vector<SubtitleLine> out = ReadSubtitleLines(dir.File(c.output), &codec);
    EXPECT_EQ(codec, c.outputCodec);
    // Checking the input's count first keeps two empty lists from passing the comparison below.
    ASSERT_EQ(in.size(), static_cast<size_t>(kFrames / 2));
    EXPECT_EQ(out, in);

    const Probe probe(dir.File(c.output));
    const AVStream *subtitles = probe.first(AVMEDIA_TYPE_SUBTITLE);
    ASSERT_NE(subtitles, nullptr);
    // The input clip is expected to carry French and the forced flag, and both must survive the
    // conversion too.
    EXPECT_EQ(probe.tag(*subtitles, "language"), "fra");
    EXPECT_NE(subtitles->disposition & AV_DISPOSITION_FORCED, 0);
    if (c.audio) {
      // Audio is compared packet by packet, byte for byte, so it must be copied and not
      // re-encoded.
      const DecodedClip inClip = ReadClip(dir.File(c.input));
      const DecodedClip outClip = ReadClip(dir.File(c.output));
      std::vector<std::string> inAudio, outAudio;
      for (const PacketRecord &packet : inClip.packets) {
        if (packet.type == AVMEDIA_TYPE_AUDIO) inAudio.push_back(packet.data);
      }
      for (const PacketRecord &packet : outClip.packets) {
        if (packet.type == AVMEDIA_TYPE_AUDIO) outAudio.push_back(packet.data);
      }
      // Without this, two empty lists would compare equal.
      EXPECT_FALSE(inAudio.empty());
      EXPECT_EQ(outAudio, inAudio);
    }
  }
}

// Picture subtitles cannot go into .mp4, and no subtitles can go into .avi. Each case expects a
// refusal with a single-line error that points to --no-subtitles, then a second run with that
// option that writes the video, and the audio if any, without subtitles.
TEST(Streams, SubtitlesThatCannotGoAreDroppedWithNoSubtitles) {
  const struct {
    const char *name;
    AVCodecID codec;
    const char *output;
    // The part of the one-line error each case expects. Stream numbers differ between cases
    // because the .avi case also has an audio stream.
    const char *error;
  } cases[] = {
      {"bitmap into .mp4", AV_CODEC_ID_DVB_SUBTITLE, "out.mp4",
       "stream #1 (subtitle, dvb_subtitle), and these subtitles are pictures"},
      {"text into .avi", AV_CODEC_ID_SUBRIP, "out.avi",
       ".avi cannot hold subtitles (stream #2, subrip)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // .avi takes the PCM tone, .mp4 would not.
    ClipStreams streams(c.codec == AV_CODEC_ID_SUBRIP, true);
    streams.subtitleCodec = c.codec;
    WriteTestClip(dir.File("in.mkv"), VideoContainer::kMatroska, Frames(64, 48), kFrameRate,
                  streams);
    // Ensures the input really holds the four subtitle lines, so the refusal is about them.
    ASSERT_EQ(ReadSubtitleLines(dir.File("in.mkv")).size(), static_cast<size_t>(kFrames / 2));

    const RunResult refused =
        RunPelloran({"--quiet", "--rect", "2,2,50,40", dir.File("in.mkv"), dir.File(c.output)});
    // Exit code 1 with the error on a single line.
    ExpectOneLineError(refused, 1, c.error);
    EXPECT_NE(refused.err.find("--no-subtitles"), std::string::npos) << refused.err;
    // A refused run must leave nothing behind: the directory still holds only the input.
    EXPECT_EQ(dir.Listing(), std::vector<std::string>{"in.mkv"});

    const RunResult dropped = RunPelloran({"--quiet", "--rect", "2,2,50,40", "--no-subtitles",
                                           dir.File("in.mkv"), dir.File(c.output)});
    ASSERT_EQ(dropped.exitCode, 0) << dropped.err;
    const Probe probe(dir.File(c.output));
    // Subtitles are gone, audio is present exactly when the input had it, and all eight frames are
    // written.
    EXPECT_EQ(probe.first(AVMEDIA_TYPE_SUBTITLE), nullptr);
    EXPECT_EQ(probe.first(AVMEDIA_TYPE_AUDIO) != nullptr, streams.audio);
    EXPECT_EQ(ReadClip(dir.File(c.output)).frames.size(), static_cast<size_t>(kFrames));
  }
}

// Recordings joined end to end leave a tiny audio packet at each joint. In
// .avi, whose audio clock ticks once a packet, it falls on the same tick as
// the packet before: it is written a tick later, as ffmpeg writes it, and the
// run does not fail at its very end.
TEST(Streams, AudioOfJoinedRecordingsGoesIntoAvi) {
  TempDir dir;
  // Makes a one-second part with H.264 video and AAC audio; -shortest ends it with the shorter
  // input.
  const RunResult made =
      RunProgram({"ffmpeg", "-nostdin", "-v",        "error",
                  "-f",     "lavfi",    "-i",        "testsrc2=size=64x48:rate=25:duration=1",
                  "-f",     "lavfi",    "-i",        "sine=duration=1:sample_rate=44100",
                  "-c:v",   "libx264",  "-pix_fmt",  "yuv420p",
                  "-c:a",   "aac",      "-shortest", dir.File("part.mp4")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // -stream_loop 2 reads the part three times in a row. Stream copy keeps each joint's AAC packets
  // as they were.
  const RunResult joined =
      RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "2", "-i",
                  dir.File("part.mp4"), "-c", "copy", dir.File("joined.mp4")});
  ASSERT_EQ(joined.exitCode, 0) << joined.err;

  const RunResult run =
      RunPelloran({"--quiet", "--rect", "2,2,50,40", dir.File("joined.mp4"), dir.File("out.avi")});
  // The run must reach the end without failing, with the audio still present and every frame
  // written.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Probe probe(dir.File("out.avi"));
  EXPECT_NE(probe.first(AVMEDIA_TYPE_AUDIO), nullptr);
  EXPECT_EQ(ReadClip(dir.File("out.avi")).frames.size(),
            ReadClip(dir.File("joined.mp4")).frames.size());
}

// A cover picture (a still image stream marked as attached) is named as
// such when it is left out, not as a stream of an unknown kind.
TEST(Streams, CoverPictureLeftOutIsNamed) {
  TempDir dir;
  // Input stream 1 is a one-frame 32x32 PNG marked attached_pic, so it is a cover picture and not
  // a second video.
  const RunResult made = RunProgram({"ffmpeg",
                                     "-nostdin",
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=64x48:rate=25:duration=0.4",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "color=c=red:size=32x32:duration=0.04",
                                     "-map",
                                     "0",
                                     "-map",
                                     "1",
                                     "-c:v:0",
                                     "libx264",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-c:v:1",
                                     "png",
                                     "-disposition:v:1",
                                     "attached_pic",
                                     dir.File("in.mp4")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const RunResult run =
      RunPelloran({"--quiet", "--rect", "2,2,50,40", dir.File("in.mp4"), dir.File("out.mp4")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Exactly one line names the cover, and no line uses the wording for a stream of an unknown
  // kind.
  EXPECT_EQ(LinesContaining(run.err, "leaving out INPUT's cover picture"), 1) << run.err;
  EXPECT_EQ(LinesContaining(run.err, "neither its video"), 0) << run.err;
  // 0.4 s at 25 fps gives 10 frames; the cover adds none.
  EXPECT_EQ(ReadClip(dir.File("out.mp4")).frames.size(), 10u);
}

// Interlaced video (a TV or camcorder recording) comes back interlaced, with
// its field order, so that players still deinterlace it.
TEST(Streams, InterlacedVideoStaysInterlaced) {
  TempDir dir;
  // +ildct+ilme makes x264 code interlaced, and tff=1 sets top field first.
  const RunResult made =
      RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                  "testsrc2=size=64x64:rate=25:duration=0.4", "-c:v", "libx264", "-pix_fmt",
                  "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "tff=1", dir.File("in.mp4")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Confirms the input really is top-field-first, so the check on the output means something.
  ASSERT_EQ(Probe(dir.File("in.mp4")).first(AVMEDIA_TYPE_VIDEO)->codecpar->field_order,
            AV_FIELD_TT);
  const RunResult run =
      RunPelloran({"--quiet", "--rect", "2,2,50,40", dir.File("in.mp4"), dir.File("out.mkv")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Probe(dir.File("out.mkv")).first(AVMEDIA_TYPE_VIDEO)->codecpar->field_order,
            AV_FIELD_TT);
  // ffprobe prints one line per frame holding interlaced_frame; csv=p=0 leaves out the section
  // name.
  const RunResult frames =
      RunProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                  "frame=interlaced_frame", "-of", "csv=p=0", dir.File("out.mkv")});
  ASSERT_EQ(frames.exitCode, 0) << frames.err;
  // A line a frame (the first may carry side data after a comma).
  int interlaced = 0, progressive = 0;
  // Each step jumps to just after the next newline. When no newline is left, find returns npos and
  // npos+1 would wrap to 0 and rescan from the start; the break below stops the loop first.
  for (size_t line = 0; line < frames.out.size(); line = frames.out.find('\n', line) + 1) {
    // Only a line's first character is read. With a trailing newline the last step lands on the
    // size, where operator[] gives the terminating null, which counts as neither '1' nor '0'.
    interlaced += frames.out[line] == '1';
    progressive += frames.out[line] == '0';
    if (frames.out.find('\n', line) == std::string::npos) break;
  }
  // All 10 frames of the 0.4 s clip must be marked interlaced.
  EXPECT_EQ(interlaced, 10) << frames.out;
  EXPECT_EQ(progressive, 0) << frames.out;
}

// A phone clip: H.264 4:2:0 turned by a display matrix, with audio and text
// subtitles. The frames are written as stored; the matrix goes along where it can.
TEST(Streams, RotationIsKept) {
  TempDir dir;
  // The clip has a tone and subtitles besides the turned video.
  ClipStreams streams(true, true);
  streams.subtitleCodec = AV_CODEC_ID_MOV_TEXT;
  streams.rotation = 90;
  const std::vector<RgbImage> frames = Frames(64, 48);
  WriteH264Clip(dir.File("phone.mp4"), VideoContainer::kMp4, frames, kFrameRate, YuvColours{},
                streams);
  // Outputs are compared against this value read back from the input, not against the 90 written.
  const std::optional<double> rotation = Rotation(dir.File("phone.mp4"));
  ASSERT_TRUE(rotation.has_value());

  // `kept` says whether the output container holds the display matrix; where it does not, one
  // warning line with the exact wording is expected.
  const struct {
    const char *name;
    std::vector<std::string> options;
    const char *output;
    bool kept;
  } cases[] = {
      {"default .mp4", {}, "out.mp4", true},
      {"lossless .mp4", {"--lossless"}, "lossless.mp4", true},
      {"--crf .mp4", {"--crf", "23"}, "crf.mp4", true},
      {"lossless .mkv", {}, "out.mkv", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(),
                     {"--quiet", "--rect", "2,2,50,40", dir.File("phone.mp4"), dir.File(c.output)});
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    if (c.kept) {
      // The angle must come back equal, with no warning.
      EXPECT_EQ(Rotation(dir.File(c.output)), rotation);
      EXPECT_EQ(LinesContaining(run.err, "cannot hold"), 0) << run.err;
    } else {
      EXPECT_EQ(Rotation(dir.File(c.output)), std::nullopt);
      EXPECT_EQ(LinesContaining(run.err, "pelloran: warning: " + dir.File(c.output) +
                                             ": .mkv cannot hold stream #0's rotation (display "
                                             "matrix; .mp4 keeps it); left out"),
                1)
          << run.err;
    }
    // Stored as the input was; read, the frames come upright where the matrix is kept.
    const DecodedClip out = ReadClip(dir.File(c.output));
    ASSERT_EQ(out.frames.size(), frames.size());
    // VideoReader reports the dimensions as stored, which stay 64x48 whatever the matrix.
    EXPECT_EQ(VideoReader(dir.File(c.output)).info().width, 64);
    EXPECT_EQ(VideoReader(dir.File(c.output)).info().height, 48);
    // ReadClip returns frames turned by the matrix. With the matrix kept, 64x48 turned by 90
    // degrees reads as 48 wide and 64 high; without it they stay 64x48.
    EXPECT_EQ(out.frames.front().width, c.kept ? 48 : 64);
    EXPECT_EQ(out.frames.front().height, c.kept ? 64 : 48);
    // The subtitles go along unchanged in every case.
    EXPECT_EQ(ReadSubtitleLines(dir.File(c.output)), ReadSubtitleLines(dir.File("phone.mp4")));
  }
}

TEST(Streams, WhatTheContainerCannotHoldIsNamedInOneWarning) {
  TempDir dir;
  ClipStreams streams(true, true);
  streams.subtitleCodec = AV_CODEC_ID_MOV_TEXT;
  // Only the angle's presence matters to the warning; its sign does not appear in it.
  streams.rotation = -90;
  WriteH264Clip(dir.File("in.mp4"), VideoContainer::kMp4, Frames(64, 48), kFrameRate, YuvColours{},
                streams);
  const RunResult run = RunPelloran({"--quiet", "--rect", "2,2,50,40", "--no-subtitles",
                                     dir.File("in.mp4"), dir.File("out.avi")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The rotation and the audio stream's language 'eng' must be listed together in one warning
  // line.
  EXPECT_EQ(LinesContaining(run.err, "pelloran: warning: " + dir.File("out.avi") +
                                         ": .avi cannot hold stream #0's rotation (display "
                                         "matrix; .mp4 keeps it), stream #1's language 'eng'; "
                                         "left out"),
            1)
      << run.err;
  // No second "cannot hold" line may appear, so everything the container cannot hold is named
  // once.
  EXPECT_EQ(LinesContaining(run.err, "cannot hold"), 1) << run.err;
}

// ContainerKeeps* against FFmpeg's writers: each property goes in on its own
// and is looked for after reading the file back.
TEST(Streams, ContainersKeepWhatTheTableSays) {
  // Fifteen disposition flags. Each gets an audio stream of its own, so each flag is checked on
  // its own.
  const int dispositions[] = {AV_DISPOSITION_DEFAULT,         AV_DISPOSITION_DUB,
                              AV_DISPOSITION_ORIGINAL,        AV_DISPOSITION_COMMENT,
                              AV_DISPOSITION_LYRICS,          AV_DISPOSITION_KARAOKE,
                              AV_DISPOSITION_FORCED,          AV_DISPOSITION_HEARING_IMPAIRED,
                              AV_DISPOSITION_VISUAL_IMPAIRED, AV_DISPOSITION_CLEAN_EFFECTS,
                              AV_DISPOSITION_CAPTIONS,        AV_DISPOSITION_DESCRIPTIONS,
                              AV_DISPOSITION_METADATA,        AV_DISPOSITION_DEPENDENT,
                              AV_DISPOSITION_STILL_IMAGE};

  // Pairs of side-data type and raw bytes, added to the video stream and later looked for by type.
  std::vector<std::pair<AVPacketSideDataType, std::string>> sideData;
  {
    // Nine zeroed 32-bit integers, then filled as a 90-degree display matrix.
    std::string matrix(9 * sizeof(int32_t), '\0');
    av_display_rotation_set(reinterpret_cast<int32_t *>(matrix.data()), 90);
    sideData.emplace_back(AV_PKT_DATA_DISPLAYMATRIX, matrix);
    AVStereo3D *stereo = av_stereo3d_alloc();
    stereo->type = AV_STEREO3D_SIDEBYSIDE;
    // The struct's bytes are copied into the string before the struct is freed.
    sideData.emplace_back(AV_PKT_DATA_STEREO3D,
                          std::string(reinterpret_cast<char *>(stereo), sizeof *stereo));
    av_free(stereo);
    size_t size = 0;
    // av_spherical_alloc reports the struct's size through `size`, which is then reused for the
    // content light level.
    AVSphericalMapping *spherical = av_spherical_alloc(&size);
    spherical->projection = AV_SPHERICAL_EQUIRECTANGULAR;
    sideData.emplace_back(AV_PKT_DATA_SPHERICAL,
                          std::string(reinterpret_cast<char *>(spherical), size));
    av_free(spherical);
    AVMasteringDisplayMetadata *mastering = av_mastering_display_metadata_alloc();
    mastering->has_primaries = 1;
    mastering->has_luminance = 1;
    // Every primary and the white point get x = y = 1/3, alongside the two luminance values below.
    for (auto &primary : mastering->display_primaries) primary[0] = primary[1] = {1, 3};
    mastering->white_point[0] = mastering->white_point[1] = {1, 3};
    // A maximum of 1000 and a minimum of 1/100 luminance.
    mastering->max_luminance = {1000, 1};
    mastering->min_luminance = {1, 100};
    sideData.emplace_back(AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
                          std::string(reinterpret_cast<char *>(mastering), sizeof *mastering));
    av_free(mastering);
    AVContentLightMetadata *light = av_content_light_metadata_alloc(&size);
    light->MaxCLL = 1000;
    light->MaxFALL = 400;
    sideData.emplace_back(AV_PKT_DATA_CONTENT_LIGHT_LEVEL,
                          std::string(reinterpret_cast<char *>(light), size));
    av_free(light);
    // A 128-byte profile. Its presence is checked, but its bytes are not.
    sideData.emplace_back(AV_PKT_DATA_ICC_PROFILE, std::string(128, '\x11'));
  }

  const struct {
    const char *name;
    VideoContainer container;
    // With `h264` the writer encodes H.264 (the "--crf" runs); otherwise it uses the container's
    // own format.
    bool h264;
  } writers[] = {
      {"mkv", VideoContainer::kMatroska, false}, {"mkv --crf", VideoContainer::kMatroska, true},
      {"mp4", VideoContainer::kMp4, false},      {"mp4 --crf", VideoContainer::kMp4, true},
      {"avi", VideoContainer::kAvi, false},
  };
  for (const auto &w : writers) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    // The path has no extension; the container comes from `w.container`.
    const std::string path = dir.File("table");
    // A tone stream per disposition, PCM (AAC in .mp4) from a clip made for the purpose.
    const std::string tonePath = dir.File("tone");
    // A 16x16 clip with a tone and no subtitles, whose audio parameters serve as the template for
    // every added stream.
    WriteTestClip(tonePath, w.container, Frames(16, 16), kFrameRate, ClipStreams(true, false));
    // The probe stays open while toneStream's codec parameters are handed to the writer.
    const Probe tone(tonePath);
    const AVStream &toneStream = *tone.first(AVMEDIA_TYPE_AUDIO);
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      VideoOutputFormat format;
      format.width = 16;
      format.height = 16;
      if (w.h264) format.h264 = H264Quality{};
      VideoWriter writer(w.container, fd, true, format, path);
      // Side data and streams are all added before Begin.
      for (const auto &[type, bytes] : sideData) {
        writer.AddVideoSideData(type, reinterpret_cast<const uint8_t *>(bytes.data()),
                                bytes.size());
      }
      std::vector<int> audio;
      for (const int disposition : dispositions) {
        AVDictionary *metadata = nullptr;
        av_dict_set(&metadata, "language", "fra", 0);
        av_dict_set(&metadata, "title", "Commentaire", 0);
        // Every stream gets the same language and title, so the tag checks below read the same
        // expectation for each.
        audio.push_back(writer.AddPacketStream(*toneStream.codecpar, toneStream.time_base, metadata,
                                               disposition));
        av_dict_free(&metadata);
      }
      // Called after every stream and piece of side data has been added; the frames and packets
      // come after it.
      writer.Begin();
      const RgbImage frame = TextPicture(16, 16, 3, 0);
      // Two frames, indices 0 and 1.
      for (int index = 0; index < 2; ++index) writer.WriteFrame(frame, index, 1);
      // One packet object is reused for every write.
      AvPacketPtr packet = MakePacket();
      for (const int index : audio) {
        for (int64_t pts = 0; pts < 2; ++pts) {
          // Each stream gets two 4-byte zero packets at pts 0 and 1024, each lasting 1024 in the
          // tone's time base and marked as keyframes.
          av_new_packet(packet.get(), 4);
          std::fill(packet->data, packet->data + 4, 0);
          packet->pts = packet->dts = pts * 1024;
          packet->duration = 1024;
          packet->flags |= AV_PKT_FLAG_KEY;
          writer.WritePacket(packet.get(), index);
        }
      }
      writer.Finish();
      ::close(fd);
    }

    const Probe probe(path);
    const AVStream *video = probe.first(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    // Each type must be present exactly where ContainerKeepsSideData says so. The display matrix
    // must also come back byte for byte.
    for (const auto &[type, bytes] : sideData) {
      SCOPED_TRACE(av_packet_side_data_name(type));
      size_t size = 0;
      const uint8_t *data = av_stream_get_side_data(video, type, &size);
      EXPECT_EQ(data != nullptr, ContainerKeepsSideData(w.container, type));
      if (data != nullptr && type == AV_PKT_DATA_DISPLAYMATRIX) {
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), bytes);
      }
    }
    // The video plus one audio stream per disposition, 16 in all.
    ASSERT_EQ(probe.streamCount(), 1 + std::size(dispositions));
    for (size_t index = 0; index < std::size(dispositions); ++index) {
      const int disposition = dispositions[index];
      SCOPED_TRACE(av_disposition_to_string(disposition));
      // Index + 1 because the video is stream 0 in this file.
      const AVStream &stream = probe.stream(static_cast<unsigned>(index + 1));
      // A flag survives exactly where ContainerKeptDispositions includes it.
      EXPECT_EQ((stream.disposition & disposition) != 0,
                (ContainerKeptDispositions(w.container) & disposition) != 0);
      // Language and title survive exactly where ContainerKeepsTag says the container keeps them.
      EXPECT_EQ(probe.tag(stream, "language") == "fra", ContainerKeepsTag(w.container, "language"));
      EXPECT_EQ(probe.tag(stream, "title") == "Commentaire",
                ContainerKeepsTag(w.container, "title"));
    }
  }
}

// HDR10 from x265: mastering display and content light level in the HEVC
// stream's SEI only, none in the container. They go on with the video stream
// where the container holds them, and into the H.264 stream as SEI too; an
// input whose container holds them gives them once, not twice.
TEST(Streams, HdrMetadataGoesAlong) {
  TempDir dir;
  // The RGB source for the HEVC encode: 64x64 pictures in Matroska.
  WriteTestClip(dir.File("rgb.mkv"), VideoContainer::kMatroska, Frames(64, 64), kFrameRate, {});
  // x265 lists primaries as green, blue and red in units of 1/50000, and luminance in units of
  // 1/10000 cd/m². max-cll gives MaxCLL 1000 and MaxFALL 400. The PQ transfer marks the stream as
  // HDR10.
  const RunResult made = RunProgram(
      {"ffmpeg", "-v", "error", "-y", "-i", dir.File("rgb.mkv"), "-c:v", "libx265", "-pix_fmt",
       "yuv420p10le", "-x265-params",
       "log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,"
       "16450)L(10000000,1):max-cll=1000,400:colorprim=bt2020:transfer=smpte2084:colormatrix="
       "bt2020nc",
       dir.File("hdr.mp4")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  {
    const Probe input(dir.File("hdr.mp4"));
    const AVStream &video = *input.first(AVMEDIA_TYPE_VIDEO);
    // The input must have the PQ transfer and no mastering metadata at the container level, so
    // anything found later came from the SEI.
    ASSERT_EQ(video.codecpar->color_trc, AVCOL_TRC_SMPTE2084);
    ASSERT_EQ(SideDataCount(video, AV_PKT_DATA_MASTERING_DISPLAY_METADATA), 0);
  }

  // `h264` marks the outputs whose H.264 stream is also searched for the SEI. The last case reads
  // back an output whose container already holds the metadata, checking that it is not doubled.
  const struct {
    const char *name;
    const char *input;
    std::vector<std::string> options;
    const char *output;
    bool h264;
  } cases[] = {
      {"HEVC into .mp4", "hdr.mp4", {}, "out.mp4", true},
      {"HEVC into .mkv", "hdr.mp4", {}, "out.mkv", true},
      {"HEVC into lossless .mkv", "hdr.mp4", {"--lossless"}, "lossless.mkv", false},
      {"held by the container", "out.mkv", {}, "again.mp4", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(),
                     {"--quiet", "--rect", "2,2,50,40", dir.File(c.input), dir.File(c.output)});
    const RunResult run = RunPelloran(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(LinesContaining(run.err, "cannot hold"), 0) << run.err;

    const Probe probe(dir.File(c.output));
    const AVStream &video = *probe.first(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(video.codecpar->color_trc, AVCOL_TRC_SMPTE2084);
    // Exactly one item each: present, and not given twice.
    ASSERT_EQ(SideDataCount(video, AV_PKT_DATA_MASTERING_DISPLAY_METADATA), 1);
    ASSERT_EQ(SideDataCount(video, AV_PKT_DATA_CONTENT_LIGHT_LEVEL), 1);
    const auto *display = reinterpret_cast<const AVMasteringDisplayMetadata *>(
        av_stream_get_side_data(&video, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, nullptr));
    ASSERT_TRUE(display->has_primaries && display->has_luminance);
    // Red, green, blue, the white point; x265's order is green, blue, red.
    const int expected[4][2] = {{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}};
    for (int point = 0; point < 4; ++point) {
      const AVRational *xy = point < 3 ? display->display_primaries[point] : display->white_point;
      for (int axis = 0; axis < 2; ++axis) {
        // av_cmp_q compares the rationals exactly, so a rounded value would fail.
        EXPECT_EQ(av_cmp_q(xy[axis], {expected[point][axis], 50000}), 0) << point << " " << axis;
      }
    }
    // L(10000000,1) in x265's 1/10000 units is a maximum of 1000 cd/m² and a minimum of 1/10000.
    EXPECT_EQ(av_cmp_q(display->max_luminance, {1000, 1}), 0);
    EXPECT_EQ(av_cmp_q(display->min_luminance, {1, 10000}), 0);
    const auto *light = reinterpret_cast<const AVContentLightMetadata *>(
        av_stream_get_side_data(&video, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, nullptr));
    // From max-cll=1000,400.
    EXPECT_EQ(light->MaxCLL, 1000u);
    EXPECT_EQ(light->MaxFALL, 400u);

    if (c.h264) {
      // What a player of the bare stream reads: the SEI in the first access unit.
      const RunResult trace =
          RunProgram({"ffmpeg", "-v", "trace", "-i", dir.File(c.output), "-frames:v", "1", "-c",
                      "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
      ASSERT_EQ(trace.exitCode, 0) << trace.err;
      // H.264's SEI stores maximum luminance in 1/10000 cd/m², so 1000 appears as 10000000 after
      // the bit pattern.
      EXPECT_TRUE(std::regex_search(
          trace.err, std::regex("max_display_mastering_luminance +[01]+ = 10000000\n")))
          << trace.err;
      EXPECT_TRUE(
          std::regex_search(trace.err, std::regex("max_content_light_level +[01]+ = 1000\n")));
    }
  }
}

// Chapters of 0-0.6, 0.6-1.2 and 1.2-2 s, written with --from and --to: on the
// output's clock, cut at the part's edges, and gone where wholly outside it.
TEST(Streams, ChaptersAreCutToThePart) {
  // 50 frames at 25 fps make 2 s, enough for all three chapters.
  TempDir dir;
  std::vector<RgbImage> frames;
  for (int frame = 0; frame < 50; ++frame) frames.push_back(TextPicture(64, 48, 3, frame));
  WriteTestClip(dir.File("plain.mkv"), VideoContainer::kMatroska, frames, kFrameRate, {});
  // An FFmpeg metadata file with chapters in milliseconds.
  WriteFileBytes(dir.File("chapters.txt"),
                 ";FFMETADATA1\n"
                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=600\ntitle=A\n"
                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=600\nEND=1200\ntitle=B\n"
                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1200\nEND=2000\ntitle=C\n");
  // -map_chapters 1 takes the chapters from the second input, while -map 0 takes the streams from
  // the first.
  const RunResult made = RunProgram({"ffmpeg", "-v", "error", "-y", "-i", dir.File("plain.mkv"),
                                     "-i", dir.File("chapters.txt"), "-map", "0", "-map_chapters",
                                     "1", "-c", "copy", dir.File("in.mkv")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::vector<Chapter> all = {{"A", 0, 600}, {"B", 600, 1200}, {"C", 1200, 2000}};
  // The input must hold the chapters exactly as written before the cuts are checked.
  ASSERT_EQ(Chapters(dir.File("in.mkv")), all);

  // Times are relative to the part's start. From 0.4 to 1: A, 0-600, becomes 0-200; B, cut to
  // 600-1000, becomes 200-600; C starts after the end and is gone. A chapter touching an edge with
  // no length inside is dropped, as A is with --from 0.6.
  const struct {
    const char *name;
    std::vector<std::string> part;
    std::vector<Chapter> chapters;
  } cases[] = {
      {"whole", {}, all},
      {"inside", {"--from", "0.4", "--to", "1"}, {{"A", 0, 200}, {"B", 200, 600}}},
      {"from a chapter's start", {"--from", "0.6"}, {{"B", 0, 600}, {"C", 600, 1400}}},
      {"to a chapter's start", {"--to", "0.6"}, {{"A", 0, 600}}},
      {"within one chapter", {"--from", "1.3", "--to", "1.5"}, {{"C", 0, 200}}},
  };
  for (const auto &c : cases) {
    // --overwrite is needed because each case reuses the same two output names.
    for (const char *output : {"out.mkv", "out.mp4"}) {
      SCOPED_TRACE(std::string(c.name) + " into " + output);
      std::vector<std::string> arguments = c.part;
      arguments.insert(arguments.end(), {"--quiet", "--overwrite", "--rect", "2,2,50,40",
                                         dir.File("in.mkv"), dir.File(output)});
      const RunResult run = RunPelloran(arguments);
      ASSERT_EQ(run.exitCode, 0) << run.err;
      // Both containers must give the same cut chapters.
      EXPECT_EQ(Chapters(dir.File(output)), c.chapters);
    }
  }
}

}  // namespace
}  // namespace pelloran::cli_test
