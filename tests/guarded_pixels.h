// A pixel buffer whose last pixel sits right before an inaccessible page, so
// any read or write past the capacity faults at once. A page before it guards
// the front as well.
#ifndef PELLORAN_TESTS_GUARDED_PIXELS_H
#define PELLORAN_TESTS_GUARDED_PIXELS_H

#include <cstddef>
#include <cstdint>

#include "host/filter.h"

namespace pelloran::test {

class GuardedPixels {
 public:
  explicit GuardedPixels(int64_t capacity);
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
