// Writes a video with FFmpeg: the filtered frames encoded losslessly in RGB,
// and the packets of copied streams stored unchanged.
//
//   .mkv  Matroska, FFV1 level 3 with slice CRCs, bgr0 (bgra with alpha)
//   .avi  AVI, the same FFV1 stream
//   .mp4  MP4, H.264 from libx264rgb at qp 0 (lossless, RGB, no alpha)
#ifndef PELLORAN_CLI_MEDIA_VIDEO_WRITER_H
#define PELLORAN_CLI_MEDIA_VIDEO_WRITER_H

#include <cstdint>
#include <map>
#include <string>

#include "cli/media/ffmpeg_support.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

enum class VideoContainer { kMatroska, kAvi, kMp4 };

struct VideoOutputFormat {
  int width = 0;
  int height = 0;
  bool alpha = false;
  AVRational timeBase{1, 25};  // of the pts handed to WriteFrame
  AVRational frameRate{25, 1};
  AVRational sampleAspectRatio{0, 1};
  AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic colorTransfer = AVCOL_TRC_UNSPECIFIED;
};

// The file descriptor the muxer's bytes go to, and errno of its first failed write.
struct OutputSink {
  int fd = -1;
  int error = 0;
};

class VideoWriter {
 public:
  // Sets up the muxer over `fd` (seekable: a regular file) and the video
  // encoder. `name` is used in messages. Throws CliError.
  VideoWriter(VideoContainer container, int fd, bool seekable,
              const VideoOutputFormat &outputFormat, const std::string &name);
  ~VideoWriter();
  VideoWriter(const VideoWriter &) = delete;
  VideoWriter &operator=(const VideoWriter &) = delete;

  // Adds an output stream that receives `source`'s packets unchanged, with its
  // metadata and disposition. Throws CliError when the container cannot hold
  // the codec. Call before Begin.
  void AddCopiedStream(const AVStream &source);
  // Adds an output stream for packets made elsewhere, in `timeBase`; returns
  // its output index for WritePacket. Call before Begin.
  int AddPacketStream(const AVCodecParameters &parameters, AVRational timeBase,
                      const AVDictionary *metadata = nullptr, int disposition = 0);
  // Container metadata and chapters. Call before Begin.
  void CopyGlobalMetadata(const AVFormatContext &source);

  void Begin();
  // `pts` and `duration` are in outputFormat.timeBase.
  void WriteFrame(const RgbImage &image, int64_t pts, int64_t duration);
  // A packet of the input stream `sourceIndex`, in that stream's time base;
  // packets of streams not added with AddCopiedStream are ignored.
  void WriteCopiedPacket(AVPacket *packet, int sourceIndex);
  // A packet for the stream AddPacketStream returned, in the time base given there.
  void WritePacket(AVPacket *packet, int outputIndex);
  // Drains the encoder and writes the trailer; the file is complete after it.
  void Finish();

 private:
  void Open(int fd, bool seekable);
  void Close();
  void WritePackets();
  [[noreturn]] void ThrowWriteError(const std::string &what, int code) const;

  std::string name_;
  VideoContainer container_;
  VideoOutputFormat spec_;
  OutputSink sink_;
  AVFormatContext *muxer_ = nullptr;
  AVIOContext *io_ = nullptr;
  AvCodecContextPtr encoder_;
  AVStream *videoStream_ = nullptr;
  AvFramePtr frame_;
  AvPacketPtr packet_;
  std::map<int, int> copiedStreams_;             // input stream index -> output stream index
  std::map<int, AVRational> packetTimeBases_;    // output stream index -> time base of its packets
  std::map<int64_t, int64_t> pendingDurations_;  // encoder pts -> duration
  int64_t lastPts_ = INT64_MIN;
  bool begun_ = false;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_VIDEO_WRITER_H
