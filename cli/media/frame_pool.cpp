/*
 * Keeps one AVBufferPool per plane, sized for one pixel format and frame size, and uses it to give
 * a frame that shares its buffers a private copy. MakeWritable calls Prepare before drawing
 * buffers; Prepare rebuilds the pools whenever a frame of another format or size comes, so frames
 * of alternating sizes lose the reuse. The move operations hand the pools over, so only one object
 * releases them.
 */
#include "cli/media/frame_pool.h"

#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace pelloran {

namespace {

// Rows aligned for any vector code, and room past the last row, as
// av_frame_get_buffer leaves.
constexpr int kRowAlign = 64;
// Each buffer gets 79 bytes more than its plane needs: 16 of padding and up to 63 of alignment
// room.
constexpr size_t kPlaneSlack = 16 + kRowAlign - 1;

}  // namespace

FramePool::~FramePool() { Release(); }

// Delegates to the move assignment on a default-built object, whose pools are all null.
FramePool::FramePool(FramePool &&other) noexcept { *this = std::move(other); }

FramePool &FramePool::operator=(FramePool &&other) noexcept {
  if (this == &other) return *this;
  Release();
  // The source is left as an empty pool with format -1, so its destructor frees nothing it gave
  // away.
  format_ = std::exchange(other.format_, -1);
  width_ = std::exchange(other.width_, 0);
  height_ = std::exchange(other.height_, 0);
  for (int plane = 0; plane < 4; ++plane) {
    linesizes_[plane] = std::exchange(other.linesizes_[plane], 0);
    pools_[plane] = std::exchange(other.pools_[plane], nullptr);
  }
  return *this;
}

void FramePool::Release() {
  // Buffers still out keep their pool alive until they come back.
  for (AVBufferPool *&pool : pools_) av_buffer_pool_uninit(&pool);
}

int FramePool::Prepare(const AVFrame &frame) {
  // Same format and size as last time: the existing pools fit.
  if (frame.format == format_ && frame.width == width_ && frame.height == height_) return 0;
  Release();
  // Marked empty first, so a failure below leaves no stale match and the next call tries again.
  format_ = -1;
  const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
  const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(format);
  if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0 || frame.width <= 0 ||
      frame.height <= 0) {
    return AVERROR(EINVAL);
  }
  int result = av_image_fill_linesizes(linesizes_, format, frame.width);
  if (result < 0) return result;
  ptrdiff_t linesizes[4] = {};
  for (int plane = 0; plane < 4; ++plane) {
    // Each row is rounded up to a multiple of 64 bytes: a 1918-byte row becomes (1918 + 63) / 64 *
    // 64 = 1920.
    linesizes_[plane] = (linesizes_[plane] + kRowAlign - 1) / kRowAlign * kRowAlign;
    linesizes[plane] = linesizes_[plane];
  }
  size_t sizes[4] = {};
  result = av_image_fill_plane_sizes(sizes, format, frame.height, linesizes);
  if (result < 0) return result;
  for (int plane = 0; plane < 4; ++plane) {
    // Formats with fewer planes leave the remaining sizes at zero and their pools null, which ends
    // the buffer loop in MakeWritable.
    if (sizes[plane] == 0) continue;
    pools_[plane] = av_buffer_pool_init(sizes[plane] + kPlaneSlack, nullptr);
    if (pools_[plane] == nullptr) {
      Release();
      return AVERROR(ENOMEM);
    }
  }
  format_ = frame.format;
  width_ = frame.width;
  height_ = frame.height;
  return 0;
}

int FramePool::MakeWritable(AVFrame &frame) {
  if (frame.buf[0] == nullptr) return AVERROR(EINVAL);
  // A frame that already holds its buffers alone needs no copy.
  if (av_frame_is_writable(&frame)) return 0;
  int result = Prepare(frame);
  if (result < 0) return result;
  AVFrame *copy = av_frame_alloc();
  if (copy == nullptr) return AVERROR(ENOMEM);
  copy->format = frame.format;
  copy->width = frame.width;
  copy->height = frame.height;
  // The copy's planes start at the pooled buffers and use the rounded line sizes.
  for (int plane = 0; plane < 4 && pools_[plane] != nullptr; ++plane) {
    copy->buf[plane] = av_buffer_pool_get(pools_[plane]);
    if (copy->buf[plane] == nullptr) {
      av_frame_free(&copy);
      return AVERROR(ENOMEM);
    }
    copy->data[plane] = copy->buf[plane]->data;
    copy->linesize[plane] = linesizes_[plane];
  }
  // Pixels first, then the properties; on any failure the original frame is left untouched and the
  // copy freed.
  result = av_frame_copy(copy, &frame);
  if (result >= 0) result = av_frame_copy_props(copy, &frame);
  if (result < 0) {
    av_frame_free(&copy);
    return result;
  }
  // The original's references are dropped and the copy's buffers move in; the emptied shell is
  // then freed.
  av_frame_unref(&frame);
  av_frame_move_ref(&frame, copy);
  av_frame_free(&copy);
  return 0;
}

}  // namespace pelloran
