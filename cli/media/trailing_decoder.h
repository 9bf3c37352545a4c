// A second decoder that follows a VideoReader: it sends its own decoder what
// the reader sent its decoder, in the same order, flushed and opened again
// where the reader's was, so that it gives the same frames again, later and
// on another thread. A caller that keeps only parts of each frame while it
// works gets the whole frame back when it needs it, without holding it.
#ifndef PELLORAN_CLI_MEDIA_TRAILING_DECODER_H
#define PELLORAN_CLI_MEDIA_TRAILING_DECODER_H

#include <cstdint>
#include <string>

#include "cli/media/decoding_log.h"
#include "cli/media/ffmpeg_support.h"
#include "cli/media/rgb_image.h"
#include "cli/media/video_reader.h"

namespace pelloran {

class TrailingDecoder {
 public:
  // Follows `reader` from its next call of Next, Rewind or SeekBefore on; the
  // reader logs into this object until it is destroyed, and must not have
  // decoded anything yet.
  explicit TrailingDecoder(VideoReader &reader);
  ~TrailingDecoder();
  TrailingDecoder(const TrailingDecoder &) = delete;
  TrailingDecoder &operator=(const TrailingDecoder &) = delete;

  // The reader's side (any thread): once the reader is done, Close; Cancel
  // stops a call below that waits for the reader.
  void Close() { log_.Close(); }
  void Cancel() { log_.Cancel(); }
  // What the reader writes into.
  DecodingLog &log() { return log_; }

  // The reader's frame `serial` (its frameSerial() then), decoded again, as
  // decoded; the frames before it are decoded and dropped. Valid until the
  // next call; take it with av_frame_move_ref to keep it. Serials only go up
  // from call to call. Throws CliError where the decoding comes out otherwise
  // than the reader's did (a frame missing or with another timestamp).
  AVFrame &Frame(int64_t serial);
  // The same turned into RGB, as the reader's frame() gives it; the picture
  // may be swapped for another to reuse that one's memory.
  RgbImage &Picture(int64_t serial);
  // Decodes on past frame `serial`, dropping it; a frame decoded ahead and
  // not asked for yet stays.
  void PassOver(int64_t serial);
  // Decodes up to frame `serial` (one the reader has received) now and keeps
  // it for Frame or Picture, so that the decoder's start (its threads, their
  // first frames) is not waited for when the frame is needed.
  void DecodeAhead(int64_t serial);

  // Throws the CliError that says the second decoding differs, in `what`.
  [[noreturn]] void Differs(const std::string &what) const;

 private:
  // Decodes the frame the next event of the log about a frame names into decoded_.
  void DecodeNext();

  VideoReader &reader_;
  std::string path_;
  VideoInfo info_;
  VideoReaderOptions options_;
  AvCodecParametersPtr parameters_;
  AvCodecContextPtr decoder_;
  AvFramePtr decoded_;
  SwsContextPtr scaler_;
  RgbImage stored_, picture_;
  DecodingLog log_;
  int64_t nextSerial_;   // of the next frame the log names
  int64_t ahead_ = -1;   // the frame decoded ahead, in decoded_, or -1
  int64_t frameAt_ = 0;  // the next event looked at for a frame, a flush or a new decoder
  int64_t sendAt_ = 0;   // the next event looked at for a packet to send
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_TRAILING_DECODER_H
