// Writes a video with FFmpeg: the filtered frames encoded, and the packets of
// the input's other streams stored unchanged or, for text subtitles the
// container cannot hold, converted.
//
// Lossless RGB, the default:
//   .mkv  Matroska, FFV1 level 3 with slice CRCs, bgr0 (bgra with alpha)
//   .avi  AVI, the same FFV1 stream
//   .mp4  MP4, H.264 from libx264rgb at qp 0 (lossless, RGB, no alpha)
// With an H264Quality: H.264 4:2:0 from libx264 in .mp4 or .mkv, lossy and
// about the size of a typical input.
#ifndef PELLORAN_CLI_MEDIA_VIDEO_WRITER_H
#define PELLORAN_CLI_MEDIA_VIDEO_WRITER_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/media/ffmpeg_support.h"
#include "cli/media/hdr_metadata.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

class SubtitleConverter;

enum class VideoContainer { kMatroska, kAvi, kMp4 };

struct H264Quality {
  double crf = 23;  // x264's constant rate factor: 0 best, 51 smallest
  std::string preset = "medium";
};

struct VideoOutputFormat {
  int width = 0;
  int height = 0;
  bool alpha = false;
  AVRational timeBase{1, 25};  // of the pts handed to WriteFrame
  AVRational frameRate{25, 1};
  AVRational sampleAspectRatio{0, 1};
  AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic colorTransfer = AVCOL_TRC_UNSPECIFIED;
  // Unset: lossless RGB.
  std::optional<H264Quality> h264;
  // With h264: frames come as YUV AVFrames of this format (WriteFrame's
  // overload) and are encoded in it as they are, tags and all; NONE: RGB.
  AVPixelFormat yuvFrames = AV_PIX_FMT_NONE;
  AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
  // With yuvFrames: interlaced video is encoded as such, each frame with the
  // field order it was decoded with, so that players deinterlace it.
  AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
  // The input's YUV matrix and range (VideoInfo's), so that an H.264 output
  // turns RGB back into the YUV the input had and untouched areas keep their
  // colours. An RGB input gets BT.709 (BT.601 below HD) in limited range.
  bool sourceYuv = false;
  AVColorSpace yuvMatrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange yuvRange = AVCOL_RANGE_UNSPECIFIED;
  // Goes with the video stream for the container, and into H.264 as SEI too:
  // FFmpeg's x264 wrapper does not pass on what frames carry of it.
  HdrMetadata hdr;
};

// The file descriptor the muxer's bytes go to, and errno of its first failed write.
struct OutputSink {
  int fd = -1;
  int error = 0;
};

// What FFmpeg's writer for each container stores of a stream's properties
// (the tests check these against FFmpeg by writing and reading back).
bool ContainerKeepsSideData(VideoContainer container, AVPacketSideDataType type);
int ContainerKeptDispositions(VideoContainer container);
bool ContainerKeepsTag(VideoContainer container, const std::string &key);

class VideoWriter {
 public:
  // Sets up the muxer over `fd` (seekable: a regular file) and the video
  // encoder. `name` is used in messages. Throws CliError.
  VideoWriter(VideoContainer container, int fd, bool seekable,
              const VideoOutputFormat &outputFormat, const std::string &name);
  ~VideoWriter();
  VideoWriter(const VideoWriter &) = delete;
  VideoWriter &operator=(const VideoWriter &) = delete;

  // The input video stream's metadata, disposition and side data (rotation,
  // mastering display, ...) on the output's video stream. Call before Begin.
  void KeepVideoProperties(const AVStream &source);
  // One item of stream side data on the output's video stream.
  void AddVideoSideData(AVPacketSideDataType type, const uint8_t *data, size_t size);

  // Adds an output stream that receives `source`'s packets with its metadata,
  // disposition and side data: unchanged, or for text subtitles the container
  // cannot hold, converted to a text format it holds. Throws CliError for
  // anything else the container cannot hold. Call before Begin.
  void AddCopiedStream(const AVStream &source);
  // Adds an output stream for packets made elsewhere, in `timeBase`; returns
  // its output index for WritePacket. Call before Begin.
  int AddPacketStream(const AVCodecParameters &parameters, AVRational timeBase,
                      const AVDictionary *metadata = nullptr, int disposition = 0);
  // Container metadata, and the chapters of the part of the source's clock
  // from `partBegin` to `partEnd` (AV_TIME_BASE units; INT64_MIN and
  // INT64_MAX leave it open): cut to the part, and with a beginning moved
  // onto the output's clock, which starts there. Call before Begin.
  void CopyGlobalMetadata(const AVFormatContext &source, int64_t partBegin = INT64_MIN,
                          int64_t partEnd = INT64_MAX);

  // Writes the header. Throws CliError.
  void Begin();
  // The streams' properties the container cannot hold and so leaves out, each
  // as a phrase ("stream #1's language 'eng'"), in stream order. Set by Begin.
  const std::vector<std::string> &leftOut() const { return leftOut_; }
  // `pts` and `duration` are in outputFormat.timeBase.
  void WriteFrame(const RgbImage &image, int64_t pts, int64_t duration);
  // A frame in outputFormat.yuvFrames, encoded as it is; the encoder keeps no
  // reference to it past the call.
  void WriteFrame(AVFrame &frame, int64_t pts, int64_t duration);
  // A packet of the input stream `sourceIndex`, in that stream's time base;
  // packets of streams not added with AddCopiedStream are ignored.
  void WriteCopiedPacket(AVPacket *packet, int sourceIndex);
  // A packet for the stream AddPacketStream returned, in the time base given there.
  void WritePacket(AVPacket *packet, int outputIndex);
  // Drains the encoder and writes the trailer; the file is complete after it.
  void Finish();

 private:
  void Open(int fd, bool seekable);
  void OpenEncoder();
  void Close();
  void WritePackets();
  void FillFrame(const RgbImage &image);
  void SendFrame(AVFrame &frame, int64_t pts, int64_t duration);
  void NoteLeftOutProperties();
  [[noreturn]] void ThrowWriteError(const std::string &what, int code) const;

  std::string name_;
  VideoContainer container_;
  VideoOutputFormat spec_;
  OutputSink sink_;
  AVFormatContext *muxer_ = nullptr;
  AVIOContext *io_ = nullptr;
  AvCodecContextPtr encoder_;
  SwsContextPtr toYuv_;
  AVStream *videoStream_ = nullptr;
  AvFramePtr frame_;
  AvPacketPtr packet_;
  AvPacketPtr convertedPacket_;
  std::map<int, int> copiedStreams_;  // input stream index -> output stream index
  std::map<int, std::unique_ptr<SubtitleConverter>> converters_;  // by input stream index
  std::map<int, AVRational> packetTimeBases_;    // output stream index -> time base of its packets
  std::map<int, int64_t> lastDts_;               // output stream index -> last dts written
  std::map<int64_t, int64_t> pendingDurations_;  // encoder pts -> duration
  std::map<int, std::string>
      streamNames_;  // output stream index -> the input stream's, for messages
  std::vector<std::string> leftOut_;
  int64_t lastPts_ = INT64_MIN;
  bool begun_ = false;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_VIDEO_WRITER_H
