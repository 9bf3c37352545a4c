// Reads a video with FFmpeg: decodes the main video stream to 8-bit RGB or
// RGBA frames and hands the packets of every other stream through untouched.
#ifndef PELLORAN_CLI_MEDIA_VIDEO_READER_H
#define PELLORAN_CLI_MEDIA_VIDEO_READER_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "cli/media/decoding_log.h"
#include "cli/media/ffmpeg_support.h"
#include "cli/media/rgb_image.h"

namespace pelloran {

struct VideoInfo {
  int width = 0;  // of the frames as stored
  int height = 0;
  // Degrees clockwise that turn the stored frames upright, as players show
  // them (a phone's display matrix); the RGB frames come upright.
  int rotation = 0;
  int displayWidth() const { return rotation % 180 == 0 ? width : height; }
  int displayHeight() const { return rotation % 180 == 0 ? height : width; }
  bool alpha = false;
  AVRational timeBase{0, 1};   // of the video stream's timestamps
  AVRational frameRate{0, 1};  // average; 0/1 when the file does not say
  AVRational sampleAspectRatio{0, 1};
  int64_t frameCount = 0;  // 0 when unknown
  bool frameCountExact = false;
  int64_t videoStart = 0;  // timestamp of the first frame, in timeBase
  int64_t fileStart = 0;   // start of the earliest stream, in AV_TIME_BASE units
  int64_t duration = 0;    // of the file in AV_TIME_BASE units; 0 when unknown
  bool seekable = false;   // the container has timestamps to seek by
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
  AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
  // Interlaced video's field order as its stream states it.
  AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;
};

// Bounds on the work one file may cause; a fuzzer lowers them so that every
// input stays cheap.
struct VideoReaderOptions {
  int64_t maxFramePixels = kMaxPicturePixels;
  int decoderThreads = 0;  // 0: as many as FFmpeg sees fit
  // Frames stay as decoded (yuvFrame()) instead of being turned into RGB.
  bool keepYuvFrames = false;
  // With keepYuvFrames, a frame may come in another pixel format than the
  // first: for a caller that turns each frame into RGB on its own.
  bool anyPixelFormat = false;
  // Damage met once a frame has come since seeking, or anywhere when reading
  // from the file's start, is passed over (the damaged packet or frame left
  // out, a read error taken as the end) and told by damage() instead of
  // thrown: a cut or damaged recording gives every frame that decodes.
  bool passOverDamage = false;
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

  // Goes back to the last keyframe at or before `pts` (in info().timeBase),
  // or with `keyframes` 2 to the one before it, so that Next decodes forward
  // from there: the demuxer goes to a keyframe its index knows, video packets
  // before the keyframe wanted are read but not decoded, and neither are the
  // packets after it that show frames before it (the leading pictures of an
  // open GOP, which need frames before it). Returns false, having changed
  // nothing, where the file cannot seek.
  bool SeekBefore(int64_t pts, int keyframes);
  // Goes back to the start of the file, opening it again. Throws CliError if
  // it cannot.
  void Rewind();
  // Decodes up to the first frame whose timestamp is `pts` or later; that
  // frame is then frame(). Where the file can seek, decoding starts at the
  // last keyframe at or before `latestPts`: the latest timestamp that frame
  // can have where it is known (a frame of a constant frame rate, within half
  // a frame of its time), otherwise `pts` itself. Returns false when the video
  // ends before it. Packets of other streams are passed over.
  bool DecodeFrameAt(int64_t pts, int64_t latestPts);
  // Frames with earlier timestamps are decoded but not converted to RGB:
  // frame() keeps the picture before them. For frames a caller passes over.
  void SkipPicturesBefore(int64_t pts) { pictureFrom_ = pts; }
  // From now on Next hands on the other streams' packets only and decodes no
  // more video: for reading past the end of a part of the video.
  void StopVideo() { videoStopped_ = true; }

  // The RGB picture of the last frame, upright (info().rotation applied).
  // With keepYuvFrames: the frame as decoded, until the next call of Next;
  // take it with av_frame_move_ref to keep it. Empty for a frame passed over.
  AVFrame &yuvFrame() { return *decoded_; }
  AVPixelFormat pixelFormat() const { return pixelFormat_; }
  bool keepsYuvFrames() const { return options_.keepYuvFrames; }
  // From now on frames stay as decoded; call before the first Next.
  void KeepYuvFrames() {
    options_.keepYuvFrames = true;
    image_ = RgbImage();
  }
  // From now on the decoder runs on `threads` threads (0: as many as FFmpeg
  // sees fit); call before the first Next.
  void UseDecoderThreads(int threads);
  const RgbImage &frame() const { return image_; }
  RgbImage &frame() { return image_; }
  int64_t framePts() const { return framePts_; }            // in info().timeBase
  int64_t frameDuration() const { return frameDuration_; }  // 0 when unknown
  int64_t framesDecoded() const { return framesDecoded_; }
  // The last frame's number among all that the decoder gave, those passed
  // over or left out as damaged included: what a TrailingDecoder asks for.
  int64_t frameSerial() const { return framesReceived_ - 1; }
  // From now on what goes to the decoder and comes out is logged into `log`
  // (nullptr: no longer). The reader's thread appends to it.
  void LogDecoding(DecodingLog *log) { log_ = log; }
  const VideoReaderOptions &options() const { return options_; }
  // The first damage passed over, "after N frame(s) (what)"; empty if none.
  const std::string &damage() const { return damage_; }
  AVPacket *packet() { return packet_.get(); }

 private:
  // Opens the file and its decoder; returns what it tells of the video.
  VideoInfo Open();
  void Close();
  void SendToDecoder(AVPacket *packet);
  static int64_t PacketTime(const AVPacket &packet);
  // Reads packets on until `wanted` video keyframes at or before `pts` have
  // come; false when a later keyframe or the end of the file comes first. For
  // probing after a seek.
  bool KeyframesUpTo(int64_t pts, int wanted);
  // While a seek's target is set, video packets wait in held_ from the last
  // keyframe at or before it (or the holdKeyframes_ last); once one comes past
  // it they go to released_, from where Next decodes them one by one.
  void Hold();
  void ReleaseHeld();
  void ForgetPackets();
  void ConvertFrame();
  [[noreturn]] void ThrowDamaged(const std::string &reason) const;
  // Throws as ThrowDamaged unless the damage may be passed over; then notes it.
  void Damaged(const std::string &reason);

  std::string path_;
  VideoReaderOptions options_;
  AVFormatContext *format_ = nullptr;
  int videoStream_ = -1;
  AvCodecContextPtr decoder_;
  AvPacketPtr packet_;
  AvFramePtr decoded_;
  SwsContextPtr scaler_;
  RgbImage image_;
  RgbImage stored_;  // a turned video's frame before it is turned upright
  VideoInfo info_;
  AVPixelFormat pixelFormat_ = AV_PIX_FMT_NONE;
  int64_t framePts_ = 0;
  int64_t frameDuration_ = 0;
  int64_t framesDecoded_ = 0;
  int64_t framesReceived_ = 0;
  int64_t framesSinceSeek_ = 0;  // frames handed out since opening or seeking
  // Read from the file's start, not from a seek: what fails to decode before
  // the first frame (a recording cut in the middle of a group of pictures)
  // is the file's own start and may be passed over.
  bool fromStart_ = true;
  std::string damage_;
  int64_t nextPts_ = 0;
  bool endOfInput_ = false;
  bool drained_ = false;  // the decoder was told the input ended
  bool videoStopped_ = false;
  int64_t holdUntil_ = AV_NOPTS_VALUE;
  int holdKeyframes_ = 1;
  size_t lastKeyframe_ = 0;  // where in held_ the last keyframe is
  // The keyframe decoding started at after a seek, until the next keyframe:
  // packets before it in time are not decoded.
  int64_t startedAt_ = AV_NOPTS_VALUE;
  int64_t pictureFrom_ = AV_NOPTS_VALUE;
  std::vector<AvPacketPtr> held_;
  std::deque<AvPacketPtr> released_;
  DecodingLog *log_ = nullptr;
};

// A decoder for a video stream with `parameters` whose packets count in
// `timeBase`, set up as a VideoReader with `options` sets up its own. With
// `quiet` its messages do not count as the input's damage (they stay below
// warnings). Throws CliError naming `path` if it cannot be opened.
AvCodecContextPtr OpenVideoDecoder(const AVCodecParameters &parameters, AVRational timeBase,
                                   const VideoReaderOptions &options, const std::string &path,
                                   bool quiet = false);

// `frame` turned upright into `image` as 8-bit RGB, RGBA with alpha, as a
// reader of the video `info` describes gives it; `scaler` and `stored` are
// kept by the caller from frame to frame. Throws CliError naming `path`.
void DecodedToRgb(const AVFrame &frame, const VideoInfo &info, const std::string &path,
                  SwsContextPtr &scaler, RgbImage &stored, RgbImage &image);

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_VIDEO_READER_H
