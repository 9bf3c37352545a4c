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
#include "tests/test_pixels.h"

namespace pelloran::test {
namespace {

// Runs one frame through the module and compares everything the host can see. The
// buffers sit against the guard page after them or, with `frameNumber` odd, before them.
void ExpectModuleMatchesReference(ModuleHost &host, const ReferenceInput &in, int frameNumber) {
  for (int i = 0; i < 4; ++i) host.table()->track_e[i] = in.maxima[static_cast<size_t>(i)];
  host.track = in.track;
  host.check = in.check;
  host.savingAnswer = in.saving ? TRUE : FALSE;
  host.ClearCalls();

  TestFrame frame(in.w, in.h, in.maxW, in.maxH, PIXEL_YC{0, 0, 0},
                  frameNumber % 2 == 0 ? GuardedEdge::kEnd : GuardedEdge::kStart);
  std::copy(in.edit.begin(), in.edit.end(), frame.editBuffer().data());
  ASSERT_EQ(host.Run(frame), TRUE);

  const ReferenceOutput expected = RunReference(in);
  ASSERT_EQ(frame.EditCopy(), expected.edit);
  ASSERT_EQ(frame.MaskCopy(), expected.mask);
  ASSERT_EQ(host.isSavingCalls, expected.isSavingCalls);
  ASSERT_EQ(host.windowUpdateCalls, expected.windowUpdateCalls);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(host.table()->track_e[i], expected.maxima[static_cast<size_t>(i)]);
  }
}

TEST(Randomized, SmallFramesMatchTheReference) {
  ModuleHost host;
  std::mt19937 random(20261214);
  for (int i = 0; i < 4000; ++i) {
    const ReferenceInput in = RandomFrame(random, RandomFrameLimits{});
    SCOPED_TRACE(::testing::Message()
                 << "frame " << i << ": " << in.w << "x" << in.h << " in " << in.maxW << "x"
                 << in.maxH << ", track " << in.track[0] << "," << in.track[1] << "," << in.track[2]
                 << "," << in.track[3]);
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
    SCOPED_TRACE(::testing::Message()
                 << "frame " << i << ": " << in.w << "x" << in.h << " in " << in.maxW << "x"
                 << in.maxH << ", track " << in.track[0] << "," << in.track[1] << "," << in.track[2]
                 << "," << in.track[3]);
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
    SCOPED_TRACE(::testing::Message()
                 << "frame " << i << ": " << in.w << "x" << in.h << " in " << in.maxW << "x"
                 << in.maxH << ", track " << in.track[0] << "," << in.track[1] << "," << in.track[2]
                 << "," << in.track[3]);
    ExpectModuleMatchesReference(host, in, i);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace pelloran::test
