#include "cli/media/decoding_log.h"

namespace pelloran {

void DecodingLog::Sent(const AVPacket *packet) {
  Event event;
  if (packet != nullptr) {
    event.packet = MakePacket();
    // A reference to the reader's data, not a copy.
    if (av_packet_ref(event.packet.get(), packet) < 0) throw std::bad_alloc();
  }
  Append(std::move(event));
}

void DecodingLog::Append(Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || cancelled_) return;
  events_.push_back(std::move(event));
  grown_.notify_all();
}

void DecodingLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  grown_.notify_all();
}

void DecodingLog::Cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The events stay: the other side may be using one.
  cancelled_ = true;
  grown_.notify_all();
}

const DecodingLog::Event *DecodingLog::WaitFor(int64_t at) {
  std::unique_lock<std::mutex> lock(mutex_);
  grown_.wait(lock, [&] {
    return cancelled_ || closed_ || at < first_ + static_cast<int64_t>(events_.size());
  });
  if (cancelled_ || at < first_ || at >= first_ + static_cast<int64_t>(events_.size())) {
    return nullptr;
  }
  // Appending at the end of a deque leaves its elements where they are.
  return &events_[static_cast<size_t>(at - first_)];
}

void DecodingLog::Forget(int64_t at) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!events_.empty() && first_ < at) {
    events_.pop_front();
    ++first_;
  }
}

}  // namespace pelloran
