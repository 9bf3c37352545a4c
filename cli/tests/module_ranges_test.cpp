// The command as the module's host: the version line, and --rect checked
// against ranges a module fits to the frame on its first call.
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

// With all maxima at 1 the module sets them from the first frame it sees
// (64 x 48 here: x up to 63, y up to 47, w up to 62, h up to 46).
TEST(ModuleHost, RectIsCheckedAgainstRangesFittedToTheFrame) {
  const struct {
    const char *rect;
    int exitCode;
    const char *message;
  } cases[] = {
      {"5,5,40,30", 0, ""},
      {"63,47,62,46", 0, ""},
      {"64,1,1,1", 2, "pelloran: --rect: x = 64 is outside its range 1..63\n"},
      {"1,1,1,47", 2, "pelloran: --rect: h = 47 is outside its range 1..46\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rect);
    TempDir dir;
    const RgbImage picture = TextPicture(64, 48, 3, 0);
    WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
    const RunResult run = RunPelloran({"--module", FittedModulePath(), "--rect", c.rect,
                                       dir.File("in.png"), dir.File("out.png")});
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, c.message);
    if (c.exitCode == 0) {
      // The fitted module runs Pelloran's own frame procedure.
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(c.rect, "%d,%d,%d,%d", &x, &y, &w, &h);
      EXPECT_TRUE(SameImage(FilterDirectly(picture, {x, y, w, h}, false),
                            ReadPngFile(dir.File("out.png"))));
    } else {
      EXPECT_EQ(dir.Listing(), (std::vector<std::string>{"in.png"}));
    }
  }
}

}  // namespace
}  // namespace pelloran::cli_test
