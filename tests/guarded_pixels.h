// A pixel buffer between two inaccessible pages. It sits against one of them,
// so that any access past that edge, by even one byte, faults at once.
#ifndef PELLORAN_TESTS_GUARDED_PIXELS_H
#define PELLORAN_TESTS_GUARDED_PIXELS_H

#include <cstddef>
#include <cstdint>

#include "host/filter.h"

namespace pelloran::test {

enum class GuardedEdge { kEnd, kStart };

class GuardedPixels {
 public:
  explicit GuardedPixels(int64_t capacity, GuardedEdge edge = GuardedEdge::kEnd);
  ~GuardedPixels();
  GuardedPixels(const GuardedPixels &) = delete;
  GuardedPixels &operator=(const GuardedPixels &) = delete;

  PIXEL_YC *data() { return pixels_; }
  const PIXEL_YC *data() const { return pixels_; }
  int64_t capacity() const { return capacity_; }
  PIXEL_YC &operator[](int64_t index) { return pixels_[index]; }
  const PIXEL_YC &operator[](int64_t index) const { return pixels_[index]; }

 private:
  void *mapping_ = nullptr;
  size_t mappingBytes_ = 0;
  PIXEL_YC *pixels_ = nullptr;
  int64_t capacity_ = 0;
};

}  // namespace pelloran::test

#endif  // PELLORAN_TESTS_GUARDED_PIXELS_H
