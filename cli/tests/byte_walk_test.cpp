// The walk over the bytes that are not zero, against a plain loop: every
// length around the eight-byte steps, bytes of any value, and a walk stopped
// part way.
#include "cli/restore/byte_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace pelloran {
namespace {

std::vector<size_t> PlainNonZero(const std::vector<uint8_t> &bytes, size_t size) {
  std::vector<size_t> found;
  for (size_t at = 0; at < size; ++at) {
    if (bytes[at] != 0) found.push_back(at);
  }
  return found;
}

TEST(ByteWalk, FindsEveryByteThatIsNotZeroInOrder) {
  std::mt19937 random(3);
  // Bytes with only the top bit, only the lowest, all bits: each must count.
  const uint8_t values[] = {0x80, 0x01, 0xff, 0x7f, 0x40};
  std::uniform_int_distribution<int> pick(0, 99);
  for (size_t size = 0; size <= 41; ++size) {
    for (const int density : {0, 5, 50, 100}) {
      // Past `size` the bytes are not zero: the walk must not look there.
      std::vector<uint8_t> bytes(size + 8, 0xff);
      for (size_t at = 0; at < size; ++at) {
        bytes[at] = pick(random) < density ? values[static_cast<size_t>(pick(random)) % 5] : 0;
      }
      std::vector<size_t> found;
      ForEachNonZero(bytes.data(), size, [&](size_t at) { found.push_back(at); });
      ASSERT_EQ(found, PlainNonZero(bytes, size)) << "size " << size << " density " << density;
    }
  }
}

TEST(ByteWalk, StopsWhenAskedTo) {
  std::vector<uint8_t> bytes(37, 0);
  for (size_t at : {2u, 9u, 10u, 17u, 30u, 36u}) bytes[at] = 1;
  const std::vector<size_t> all = PlainNonZero(bytes, bytes.size());
  for (size_t keep = 1; keep <= all.size(); ++keep) {
    std::vector<size_t> found;
    ForEachNonZero(bytes.data(), bytes.size(), [&](size_t at) {
      found.push_back(at);
      return found.size() < keep;
    });
    EXPECT_EQ(found, std::vector<size_t>(all.begin(), all.begin() + static_cast<long>(keep)));
  }
}

}  // namespace
}  // namespace pelloran
