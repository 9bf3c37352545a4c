// A bounded queue between the threads of the video pipeline.
#ifndef PELLORAN_CLI_PIPELINE_BLOCKING_QUEUE_H
#define PELLORAN_CLI_PIPELINE_BLOCKING_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace pelloran {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room. Returns false, dropping `item`, once the queue is cancelled.
  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    spaceFree_.wait(lock, [this] { return cancelled_ || items_.size() < capacity_; });
    if (cancelled_) return false;
    items_.push_back(std::move(item));
    itemReady_.notify_one();
    return true;
  }

  // Waits for an item. Empty once the queue is closed and drained, or cancelled.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    itemReady_.wait(lock, [this] { return cancelled_ || closed_ || !items_.empty(); });
    if (cancelled_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    spaceFree_.notify_one();
    return item;
  }

  // No more items will come; what is queued is still delivered.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    itemReady_.notify_all();
  }

  // Stops both sides at once and drops what is queued.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    items_.clear();
    itemReady_.notify_all();
    spaceFree_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable itemReady_;
  std::condition_variable spaceFree_;
  std::deque<T> items_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_PIPELINE_BLOCKING_QUEUE_H
