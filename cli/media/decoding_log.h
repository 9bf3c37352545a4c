// What a video reader does with its decoder, step by step: the packets it
// sends, its flushes and fresh decoders, and the frames it receives. A second
// decoder on another thread replays it to decode the same frames again
// (cli/media/trailing_decoder.h).
#ifndef PELLORAN_CLI_MEDIA_DECODING_LOG_H
#define PELLORAN_CLI_MEDIA_DECODING_LOG_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "cli/media/ffmpeg_support.h"

namespace pelloran {

class DecodingLog {
 public:
  struct Event {
    enum class Kind {
      kPacket,  // `packet` sent; empty: the end of input, the decoder drained
      kFlush,   // avcodec_flush_buffers
      kReopen,  // a new decoder, as opened
      kFrame,   // a frame received, with its best-effort timestamp `pts`
    };
    Kind kind = Kind::kPacket;
    AvPacketPtr packet;
    int64_t pts = 0;
  };

  // The reader's side, on one thread. Sent keeps a reference to `packet`
  // (nullptr: the end of input).
  void Sent(const AVPacket *packet);
  void Flushed() { Append(Event{Event::Kind::kFlush, nullptr, 0}); }
  void Reopened() { Append(Event{Event::Kind::kReopen, nullptr, 0}); }
  void Received(int64_t pts) { Append(Event{Event::Kind::kFrame, nullptr, pts}); }
  // Nothing more comes.
  void Close();

  // Any thread: wakes the other side, which gets no more events.
  void Cancel();

  // The replaying side, on one thread. Event number `at` (counted from 0),
  // waiting for it to come; nullptr once the log is closed before it or
  // cancelled. The event stays valid until Forget drops it.
  const Event *WaitFor(int64_t at);
  // Events before number `at` are no longer needed.
  void Forget(int64_t at);

 private:
  void Append(Event event);

  std::mutex mutex_;
  std::condition_variable grown_;
  std::deque<Event> events_;
  int64_t first_ = 0;  // the number of events_.front()
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_DECODING_LOG_H
