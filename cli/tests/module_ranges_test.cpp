// The command as the module's host: the version line, and a module that fits
// its ranges to the frame on its first call.
#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {
namespace {

TEST(ModuleHost, VersionShowsTheModuleInformation) {
  const RunResult run = RunPelloran({"--version"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "pelloran " PELLORAN_VERSION " (module " PELLORAN_MODULE_PATH
                     ": Pelloran version 0.02 by Hestrel)\n");

  const RunResult other = RunPelloran({"--version", "--module", FittedModulePath()});
  EXPECT_EQ(other.out, "pelloran " PELLORAN_VERSION " (module " + FittedModulePath() +
                           ": Pelloran test module with fitted ranges)\n");
}

TEST(ModuleHost, HelpNeedsNoModule) {
  const RunResult run = RunPelloran({"--help", "--module", "/nonexistent.auf"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Usage: pelloran"), std::string::npos);
}

// A module that fits its ranges to the first frame it sees (the bordered
// 66 x 50 frame of a 64 x 48 picture here) runs the same rectangles, up to the
// whole picture, as the shipped one does: rectangles are checked against the
// picture, whatever ranges the module declares.
TEST(ModuleHost, ModuleWithFittedRangesTakesEveryRectangleInThePicture) {
  const char *const rects[] = {"5,5,40,30", "0,0,64,48", "63,47,1,1", "40,10,24,38"};
  for (const char *rect : rects) {
    SCOPED_TRACE(rect);
    TempDir dir;
    const RgbImage picture = TextPicture(64, 48, 3, 0);
    WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
    const RunResult run = RunPelloran({"--quiet", "--module", FittedModulePath(), "--rect", rect,
                                       dir.File("in.png"), dir.File("out.png")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The fitted module runs Pelloran's own frame procedure.
    int x = 0, y = 0, w = 0, h = 0;
    std::sscanf(rect, "%d,%d,%d,%d", &x, &y, &w, &h);
    EXPECT_TRUE(
        SameImage(FilterDirectly(picture, {x, y, w, h}, false), ReadPngFile(dir.File("out.png"))));
  }
}

}  // namespace
}  // namespace pelloran::cli_test
