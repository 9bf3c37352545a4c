// cmake --install: the command and its module under a prefix, found from the
// command's own place even after the prefix moves.
#include <filesystem>

#include "cli/tests/cli_test_support.h"
#include "gtest/gtest.h"

namespace pelloran::cli_test {
namespace {

namespace fs = std::filesystem;

// Each step reuses files the earlier steps left in the same temporary directory: the moved prefix,
// then a second module in its bin, then a lone copy of the command.
TEST(Install, MovedPrefixFindsItsModule) {
  TempDir dir;
  const RunResult install = RunProgram(
      {PELLORAN_CMAKE_COMMAND, "--install", PELLORAN_BUILD_DIR, "--prefix", dir.File("prefix")});
  ASSERT_EQ(install.exitCode, 0) << install.err;
  EXPECT_TRUE(fs::is_regular_file(dir.File("prefix/bin/pelloran")));
  EXPECT_TRUE(fs::is_regular_file(dir.File("prefix/lib/pelloran/Pelloran.auf")));

  // Renaming the whole prefix checks that the command finds its module from its own place, not
  // from a path fixed at install time.
  fs::rename(dir.File("prefix"), dir.File("moved"));
  const std::string command = dir.File("moved/bin/pelloran");
  const RunResult version = RunProgram({command, "--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  // The expected line names the module under the moved prefix, so a module path kept from before
  // the move fails here.
  EXPECT_EQ(version.out, "pelloran " PELLORAN_VERSION " (module " +
                             dir.File("moved/lib/pelloran/Pelloran.auf") +
                             ": Pelloran version 0.02 by Hestrel)\n");

  // It erases with that module.
  const RgbImage picture = TextPicture(64, 48, 3, 0);
  WriteTestPng(dir.File("in.png"), picture, PngKind::kRgb);
  const RunResult erase =
      RunProgram({command, "--rect", "2,2,50,40", dir.File("in.png"), dir.File("out.png")});
  ASSERT_EQ(erase.exitCode, 0) << erase.err;
  EXPECT_TRUE(
      SameImage(FilterDirectly(picture, {2, 2, 50, 40}, false), ReadPngFile(dir.File("out.png"))));

  // A module beside the command comes first.
  fs::copy_file(FittedModulePath(), dir.File("moved/bin/Pelloran.auf"));
  // With a module also in moved/bin, the version line must name that one and not the one in lib,
  // so the command's own directory is searched first.
  EXPECT_EQ(RunProgram({command, "--version"}).out,
            "pelloran " PELLORAN_VERSION " (module " + dir.File("moved/bin/Pelloran.auf") +
                ": Pelloran test module with fitted ranges)\n");

  // The command alone says where it looked.
  fs::create_directory(dir.File("alone"));
  fs::copy_file(command, dir.File("alone/pelloran"));
  const RunResult alone = RunProgram({dir.File("alone/pelloran"), "--rect", "2,2,50,40",
                                      dir.File("in.png"), dir.File("again.png")});
  // Both places are listed: beside the command, then lib/pelloran under its parent directory,
  // which for alone/pelloran is the temporary directory itself.
  ExpectOneLineError(alone, 1,
                     "cannot find the module: no " + dir.File("alone/Pelloran.auf") + " or " +
                         dir.path() + "/lib/pelloran/Pelloran.auf (give its path with --module)");
  // A failed module lookup must leave no output file behind.
  EXPECT_FALSE(fs::exists(dir.File("again.png")));
}

}  // namespace
}  // namespace pelloran::cli_test
