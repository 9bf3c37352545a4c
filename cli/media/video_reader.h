// Reads a video with FFmpeg: decodes the main video stream to 8-bit RGB or
// RGBA frames and hands the packets of every other stream through untouched.
#ifndef PELLORAN_CLI_MEDIA_VIDEO_READER_H
#define PELLORAN_CLI_MEDIA_VIDEO_READER_H

#include <cstdint>
#include <string>

#include "cli/media/ffmpeg_support.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

struct VideoInfo {
  int width = 0;
  int height = 0;
  bool alpha = false;
  AVRational timeBase{0, 1};   // of the video stream's timestamps
  AVRational frameRate{0, 1};  // average; 0/1 when the file does not say
  AVRational sampleAspectRatio{0, 1};
  int64_t frameCount = 0;  // 0 when unknown
  bool frameCountExact = false;
  std::string codecName;
  std::string pixelFormatName;
  bool lossy = false;  // the codec discards information
  bool chromaSubsampled = false;
  bool deeperThan8Bits = false;
  AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic colorTransfer = AVCOL_TRC_UNSPECIFIED;
  // A YUV video's matrix and range as its file states them; its frames are
  // turned into RGB with them (BT.601 and limited range where unstated).
  bool yuv = false;
  AVColorSpace yuvMatrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange yuvRange = AVCOL_RANGE_UNSPECIFIED;
};

// Bounds on the work one file may cause; a fuzzer lowers them so that every
// input stays cheap.
struct VideoReaderOptions {
  int64_t maxFramePixels = kMaxPicturePixels;
  int decoderThreads = 0;  // 0: as many as FFmpeg sees fit
};

class VideoReader {
 public:
  // Opens and probes `path`. Throws CliError when it is not a video FFmpeg
  // reads or its frames exceed options.maxFramePixels.
  explicit VideoReader(const std::string &path, const VideoReaderOptions &options = {});
  ~VideoReader();
  VideoReader(const VideoReader &) = delete;
  VideoReader &operator=(const VideoReader &) = delete;

  const std::string &path() const { return path_; }
  const VideoInfo &info() const { return info_; }
  const AVFormatContext *format() const { return format_; }
  int videoStreamIndex() const { return videoStream_; }

  enum class Item { kFrame, kPacket, kEnd };
  // The next decoded video frame (frame(), framePts(), frameDuration()) or the
  // next packet of another stream (packet(), owned by the reader and valid
  // until the next call). Throws CliError on a read or decode error, on a
  // damaged or truncated file, and when the frame size changes.
  Item Next();

  const RgbImage &frame() const { return image_; }
  RgbImage &frame() { return image_; }
  int64_t framePts() const { return framePts_; }            // in info().timeBase
  int64_t frameDuration() const { return frameDuration_; }  // 0 when unknown
  int64_t framesDecoded() const { return framesDecoded_; }
  AVPacket *packet() { return packet_.get(); }

 private:
  void Open();
  void Close();
  void ConvertFrame();
  [[noreturn]] void ThrowDamaged(const std::string &reason) const;

  std::string path_;
  VideoReaderOptions options_;
  AVFormatContext *format_ = nullptr;
  int videoStream_ = -1;
  AvCodecContextPtr decoder_;
  AvPacketPtr packet_;
  AvFramePtr decoded_;
  SwsContextPtr scaler_;
  RgbImage image_;
  VideoInfo info_;
  int64_t framePts_ = 0;
  int64_t frameDuration_ = 0;
  int64_t framesDecoded_ = 0;
  int64_t nextPts_ = 0;
  bool endOfInput_ = false;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_VIDEO_READER_H
