/*
 * Repeats a VideoReader's decoding in a second decoder by replaying the DecodingLog the reader
 * writes into. The constructor copies the stream's codec parameters, opens a quiet decoder of its
 * own and registers the log with the reader; the destructor unregisters it. DecodeNext reads the
 * log with two cursors. frameAt_ finds the next frame the reader received and applies flushes and
 * reopens on the way. sendAt_ feeds logged packets until this decoder gives a frame, whose
 * timestamp must match the reader's. Frame, Picture, PassOver and DecodeAhead call DecodeNext
 * until the wanted serial is reached, and ahead_ marks one frame kept in decoded_.
 */
#include "cli/media/trailing_decoder.h"

#include <algorithm>
#include <stdexcept>

#include "cli/cli_error.h"
#include "cli/interrupt.h"

namespace pelloran {

TrailingDecoder::TrailingDecoder(VideoReader &reader)
    : reader_(reader),
      path_(reader.path()),
      info_(reader.info()),
      options_(reader.options()),
      parameters_(avcodec_parameters_alloc()),
      decoded_(MakeFrame()),
      nextSerial_(reader.frameSerial() + 1) {
  // nextSerial_ is 0 only when frameSerial() returned -1.
  if (nextSerial_ != 0) throw std::logic_error("TrailingDecoder: the reader has decoded already");
  if (!parameters_) throw std::bad_alloc();
  const AVStream &stream = *reader.format()->streams[reader.videoStreamIndex()];
  // The reader's Rewind closes its format context, so later reopens use this copy.
  if (avcodec_parameters_copy(parameters_.get(), stream.codecpar) < 0) throw std::bad_alloc();
  // Its messages repeat the reader's: the damage is the reader's to tell.
  decoder_ = OpenVideoDecoder(*parameters_, info_.timeBase, options_, path_, true);
  reader.LogDecoding(&log_);
}

TrailingDecoder::~TrailingDecoder() { reader_.LogDecoding(nullptr); }

void TrailingDecoder::Differs(const std::string &what) const {
  throw CliError(path_ +
                 ": its video decoded a second time differs from the first decoding: " + what);
}

void TrailingDecoder::DecodeNext() {
  const DecodingLog::Event *event = nullptr;
  for (;;) {
    // Packets logged before a flush or reopen must not reach the reset decoder, so sendAt_ jumps
    // past that event.
    event = log_.WaitFor(frameAt_);
    if (event == nullptr) Differs("it ends before frame " + std::to_string(nextSerial_));
    if (event->kind == DecodingLog::Event::Kind::kFrame) break;
    if (event->kind == DecodingLog::Event::Kind::kFlush) {
      avcodec_flush_buffers(decoder_.get());
      sendAt_ = frameAt_ + 1;
    } else if (event->kind == DecodingLog::Event::Kind::kReopen) {
      decoder_ = OpenVideoDecoder(*parameters_, info_.timeBase, options_, path_, true);
      sendAt_ = frameAt_ + 1;
    }
    ++frameAt_;
  }
  const int64_t pts = event->pts;
  ++frameAt_;

  av_frame_unref(decoded_.get());
  // Set after an EAGAIN from sending; a second EAGAIN with no frame received in between means the
  // decoder is stuck.
  bool sendRefused = false;
  for (;;) {
    ThrowIfInterrupted();
    const int received = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (received == 0) break;
    if (received == AVERROR_EOF) Differs("it ends before frame " + std::to_string(nextSerial_));
    // Wanting a packet, or an error the reader passed over too: the next
    // packet of this decoder's run. Frames the reader received on the way
    // come out of this decoder as well, in their turn.
    for (;;) {
      const DecodingLog::Event *sent = log_.WaitFor(sendAt_);
      if (sent == nullptr) Differs("it ends before frame " + std::to_string(nextSerial_));
      if (sent->kind == DecodingLog::Event::Kind::kFrame) {
        ++sendAt_;
        continue;
      }
      // The reader's decoder gave the frame before it was flushed.
      if (sent->kind != DecodingLog::Event::Kind::kPacket) {
        Differs("frame " + std::to_string(nextSerial_) + " comes later");
      }
      const int result = avcodec_send_packet(decoder_.get(), sent->packet.get());
      if (result == AVERROR(EAGAIN)) {
        if (sendRefused) Differs("the decoder neither takes a packet nor gives a frame");
        sendRefused = true;
        break;
      }
      sendRefused = false;
      // A packet the decoder refuses the reader's refused as well.
      ++sendAt_;
      break;
    }
  }
  if (decoded_->best_effort_timestamp != pts) {
    Differs("frame " + std::to_string(nextSerial_) + " has timestamp " +
            std::to_string(decoded_->best_effort_timestamp) + ", not " + std::to_string(pts));
  }
  ++nextSerial_;
  // Events before both cursors are never read again.
  log_.Forget(std::min(frameAt_, sendAt_));
}

AVFrame &TrailingDecoder::Frame(int64_t serial) {
  // A frame already decoded ahead is still in decoded_.
  if (serial != ahead_) {
    if (serial < nextSerial_) throw std::logic_error("TrailingDecoder: a frame asked for twice");
    while (nextSerial_ <= serial) DecodeNext();
  }
  ahead_ = -1;
  const AVFrame &frame = *decoded_;
  // The format is checked only for kept YUV frames; conversion to RGB accepts any format.
  const bool formatKept = !options_.keepYuvFrames || frame.format == parameters_->format;
  if (frame.width != info_.width || frame.height != info_.height || !formatKept) {
    Differs("frame " + std::to_string(serial) + " has another size or format");
  }
  return *decoded_;
}

RgbImage &TrailingDecoder::Picture(int64_t serial) {
  const AVFrame &frame = Frame(serial);
  DecodedToRgb(frame, info_, path_, scaler_, stored_, picture_);
  av_frame_unref(decoded_.get());
  return picture_;
}

void TrailingDecoder::PassOver(int64_t serial) {
  // The frame decoded ahead lies beyond `serial` and stays for its own call.
  if (serial < ahead_) return;
  while (nextSerial_ <= serial) DecodeNext();
  ahead_ = -1;
  av_frame_unref(decoded_.get());
}

// The decoder has already passed this frame.
void TrailingDecoder::DecodeAhead(int64_t serial) {
  if (serial < nextSerial_) return;
  while (nextSerial_ <= serial) DecodeNext();
  ahead_ = serial;
}

}  // namespace pelloran
