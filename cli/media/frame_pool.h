// Writable copies of decoded frames in buffers that are used again: a copy
// made for every frame in fresh memory costs more in page faults than the copy
// itself, as the allocator hands frame-sized blocks back to the system.
#ifndef PELLORAN_CLI_MEDIA_FRAME_POOL_H
#define PELLORAN_CLI_MEDIA_FRAME_POOL_H

#include <memory>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace pelloran {

class FramePool {
 public:
  FramePool() = default;
  ~FramePool();
  FramePool(const FramePool &) = delete;
  FramePool &operator=(const FramePool &) = delete;
  FramePool(FramePool &&other) noexcept;
  FramePool &operator=(FramePool &&other) noexcept;

  // Makes `frame` writable as av_frame_make_writable does: a frame that
  // shares its buffers is replaced by a copy of it (pixels and properties) in
  // buffers of the pool. Returns 0 or an AVERROR. Safe from several threads
  // at once only on frames of one format and size.
  int MakeWritable(AVFrame &frame);

 private:
  void Release();
  int Prepare(const AVFrame &frame);

  int format_ = -1, width_ = 0, height_ = 0;
  int linesizes_[4] = {};
  AVBufferPool *pools_[4] = {};
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_FRAME_POOL_H
