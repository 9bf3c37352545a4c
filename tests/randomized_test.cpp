// The module against the plain reference model, bit for bit, on random frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "fuzz/filter_input.h"
#include "tests/module_host.h"
#include "tests/random_frames.h"
#include "tests/reference.h"
#include "tests/stack_offset_call.h"
#include "tests/test_pixels.h"

namespace pelloran::test {
namespace {

// Runs one frame through the module and compares everything the host can see. The
// buffers sit against the guard page after them or, with `frameNumber` odd, before them.
void ExpectModuleMatchesReference(ModuleHost &host, const ReferenceInput &in, int frameNumber) {
  const HostView seen =
      RunModuleOn(host, in, frameNumber % 2 == 0 ? GuardedEdge::kEnd : GuardedEdge::kStart);
  ASSERT_EQ(seen.returned, TRUE);

  const ReferenceOutput expected = RunReference(in);
  ASSERT_EQ(seen.edit, expected.edit);
  ASSERT_EQ(seen.mask, expected.mask);
  ASSERT_EQ(seen.isSavingCalls, expected.isSavingCalls);
  ASSERT_EQ(seen.windowUpdateCalls, expected.windowUpdateCalls);
  ASSERT_EQ(seen.maxima, expected.maxima);
}

// The frame's geometry and track values, for the message of a failing frame.
::testing::Message Describe(int frameNumber, const ReferenceInput &in) {
  return ::testing::Message() << "frame " << frameNumber << ": " << in.w << "x" << in.h << " in "
                              << in.maxW << "x" << in.maxH << ", track " << in.track[0] << ","
                              << in.track[1] << "," << in.track[2] << "," << in.track[3];
}

TEST(Randomized, SmallFramesMatchTheReference) {
  ModuleHost host;
  std::mt19937 random(20261214);
  for (int i = 0; i < 4000; ++i) {
    const ReferenceInput in = RandomFrame(random, RandomFrameLimits{});
    SCOPED_TRACE(Describe(i, in));
    ExpectModuleMatchesReference(host, in, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Randomized, LargerFramesMatchTheReference) {
  ModuleHost host;
  std::mt19937 random(1080);
  for (int i = 0; i < 40; ++i) {
    const ReferenceInput in = RandomFrame(random, RandomFrameLimits{300, 40});
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    ExpectModuleMatchesReference(host, in, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Frames crowded with shadowed text, wide enough for whole groups of pixels, so that runs
// of every length end in each position of a group next to every edge of the rectangle.
TEST(Randomized, TextHeavyFramesMatchTheReference) {
  ModuleHost host;
  std::mt19937 random(4096);
  RandomFrameLimits limits{120, 8, 32};
  limits.maxBlocks = 40;
  limits.maxStrokes = 40;
  for (int i = 0; i < 400; ++i) {
    const ReferenceInput in = RandomFrame(random, limits);
    SCOPED_TRACE(Describe(i, in));
    ExpectModuleMatchesReference(host, in, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Every seed of the frame procedure's fuzzer, and every finding kept there.
TEST(Randomized, FuzzCorpusMatchesTheReference) {
  namespace fs = std::filesystem;
  const fs::path corpus = fs::path(PELLORAN_SOURCE_DIR) / "fuzz" / "corpus" / "filter_proc";
  ModuleHost host;
  int inputs = 0;
  for (const fs::directory_entry &entry : fs::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    ExpectModuleMatchesReference(host, fuzz::DecodeFilterInput(bytes.data(), bytes.size()), inputs);
    if (::testing::Test::HasFatalFailure()) return;
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << "no inputs in " << corpus;
}

// Full-size frames: long rows of groups, every band of rows, and rectangles from a single
// pixel to the whole frame.
TEST(Randomized, FullSizeFramesMatchTheReference) {
  ModuleHost host;
  std::mt19937 random(1920);
  for (int i = 0; i < 6; ++i) {
    ReferenceInput in = RandomFrame(random, RandomFrameLimits{1920, 16, 1080});
    if (i % 2 == 0) in.track = {1, 1, in.w, in.h};  // the whole frame
    SCOPED_TRACE(Describe(i, in));
    ExpectModuleMatchesReference(host, in, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A frame larger than the table's ranges (1920 x 1080), as the command lends a
// 2560 x 1440 picture inside a one-pixel border, with track values past the
// table's maxima: the module computes with them as with any other, shadowed
// text at the bottom and right included.
TEST(Randomized, FramesLargerThanTheTablesRangesMatchTheReference) {
  ModuleHost host;
  std::mt19937 random(2560);
  ReferenceInput in;
  in.w = 2562;
  in.h = 1442;
  in.maxW = 2576;
  in.maxH = 1456;
  in.edit.assign(static_cast<size_t>(in.maxW) * static_cast<size_t>(in.maxH), kG);
  // Tiles of text-heavy random frames, mostly past the table's ranges.
  RandomFrameLimits tileLimits{120, 0, 32};
  tileLimits.maxBlocks = 40;
  tileLimits.maxStrokes = 40;
  for (int tile = 0; tile < 24; ++tile) {
    const ReferenceInput source = RandomFrame(random, tileLimits);
    const int left = tile < 4 ? tile * 500 : std::uniform_int_distribution<int>(1800, 2440)(random);
    const int top =
        tile < 4 ? in.h - source.h : std::uniform_int_distribution<int>(1000, 1320)(random);
    for (int row = 0; row < source.h; ++row) {
      for (int column = 0; column < source.w; ++column) {
        in.edit[static_cast<size_t>(top + row) * static_cast<size_t>(in.maxW) +
                static_cast<size_t>(left + column)] =
            source.edit[static_cast<size_t>(row) * static_cast<size_t>(source.maxW) +
                        static_cast<size_t>(column)];
      }
    }
  }
  const struct {
    std::array<int, 4> track;
    int check;
    bool saving;
  } cases[] = {
      {{1, 1, 2560, 1440}, 0, true},       // the whole picture, as the command sets it
      {{1801, 1001, 760, 440}, 0, true},   // x, y, w and h past their maxima
      {{2000, 1240, 900, 900}, 1, false},  // clipped by the module, shown as a preview
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    in.track = cases[i].track;
    in.check = cases[i].check;
    in.saving = cases[i].saving;
    SCOPED_TRACE(Describe(static_cast<int>(i), in));
    ExpectModuleMatchesReference(host, in, static_cast<int>(i));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

#if defined(PELLORAN_TEST_STACK_OFFSETS)
// A 32-bit host built by another compiler may call func_proc with the stack 4, 8 or 12
// bytes past a 16-byte boundary: the module's vector code may rely on 4 bytes only.
class StackOffset : public ::testing::TestWithParam<int> {};

TEST_P(StackOffset, TextHeavyFramesMatchTheReference) {
  const int offset = GetParam();
  ASSERT_EQ(CallAtStackOffset(StackPointerAtCall, nullptr, nullptr, offset) & 15, offset)
      << "the test host's call does not stand where it should";
  ModuleHost host;
  std::mt19937 random(static_cast<unsigned>(1600 + offset));
  RandomFrameLimits limits{120, 8, 32};
  limits.maxBlocks = 40;
  limits.maxStrokes = 40;
  for (int i = 0; i < 100; ++i) {
    const ReferenceInput in = RandomFrame(random, limits);
    SCOPED_TRACE(Describe(i, in));
    host.stackOffset = offset;
    ExpectModuleMatchesReference(host, in, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, StackOffset, ::testing::Values(0, 4, 8, 12));
#endif

}  // namespace
}  // namespace pelloran::test
