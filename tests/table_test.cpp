// The filter table as the host reads it, and the module's exported symbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/module_host.h"

namespace pelloran::test {
namespace {

// Loads the module through ModuleHost and checks the table's fixed header, then four track bars
// that each start at 1 and run from 1 to 1920 for the horizontal ones and to 1080 for the vertical
// ones, and one check box that starts unchecked.
TEST(FilterTable, DeclaresTheBarsTheBoxAndTheTexts) {
  ModuleHost host;
  const FILTER_DLL *table = host.table();
  EXPECT_EQ(table->flag, FILTER_FLAG_EX_INFORMATION);
  EXPECT_EQ(table->x, 0);
  EXPECT_EQ(table->y, 0);
  EXPECT_STREQ(table->name, "Pelloran");
  EXPECT_STREQ(table->information, "Pelloran version 0.02 by Hestrel");

  ASSERT_EQ(table->track_n, 4);
  const char *labels[4] = {"x", "y", "w", "h"};
  const int maxima[4] = {1920, 1080, 1920, 1080};
  for (int i = 0; i < 4; ++i) {
    // SCOPED_TRACE tags any failure inside the loop with the track bar's label, so a mismatch says
    // which of the four it was.
    SCOPED_TRACE(labels[i]);
    EXPECT_STREQ(table->track_name[i], labels[i]);
    EXPECT_EQ(table->track_default[i], 1);
    EXPECT_EQ(table->track_s[i], 1);
    EXPECT_EQ(table->track_e[i], maxima[i]);
  }
  ASSERT_EQ(table->check_n, 1);
  EXPECT_EQ(table->check_default[0], 0);
  EXPECT_NE(table->func_proc, nullptr);
}

// memcmp over all 13 bytes covers the terminating zero as well, so a label that is one byte longer
// or shorter fails just as a changed byte does.
TEST(FilterTable, CheckBoxLabelIsExactShiftJisBytes) {
  ModuleHost host;
  const unsigned char expected[13] = {0x94, 0xCD, 0x88, 0xCD, 0x83, 0x60, 0x83,
                                      0x46, 0x83, 0x62, 0x83, 0x4E, 0x00};
  EXPECT_EQ(std::memcmp(host.table()->check_name[0], expected, sizeof expected), 0);
}

// Pins every member the module does not fill to null or zero, so a stray initialiser shows up
// here.
TEST(FilterTable, EverythingElseIsZero) {
  ModuleHost host;
  const FILTER_DLL *t = host.table();
  EXPECT_EQ(t->func_init, nullptr);
  EXPECT_EQ(t->func_exit, nullptr);
  EXPECT_EQ(t->func_update, nullptr);
  EXPECT_EQ(t->func_WndProc, nullptr);
  EXPECT_EQ(t->func_save_start, nullptr);
  EXPECT_EQ(t->func_save_end, nullptr);
  EXPECT_EQ(t->func_is_saveframe, nullptr);
  EXPECT_EQ(t->func_project_load, nullptr);
  EXPECT_EQ(t->func_project_save, nullptr);
  EXPECT_EQ(t->func_modify_title, nullptr);
  EXPECT_EQ(t->track, nullptr);
  EXPECT_EQ(t->check, nullptr);
  EXPECT_EQ(t->exfunc, nullptr);
  EXPECT_EQ(t->hwnd, nullptr);
  EXPECT_EQ(t->dll_hinst, nullptr);
  EXPECT_EQ(t->ex_data_ptr, nullptr);
  EXPECT_EQ(t->ex_data_size, 0);
  EXPECT_EQ(t->ex_data_def, nullptr);
  EXPECT_EQ(t->dll_path, nullptr);
  EXPECT_EQ(t->reserve[0], 0);
  EXPECT_EQ(t->reserve[1], 0);
}

// Opens the library directly so that GetFilterTable can be called twice; equal results mean the
// module returns one table instead of a fresh one per call.
TEST(FilterTable, EveryCallReturnsTheSamePointer) {
  ModuleLibrary library;
  std::string error;
  ASSERT_TRUE(library.Open(ModulePath(), error)) << error;
  EXPECT_EQ(library.getFilterTable()(), library.getFilterTable()());
}

TEST(ModuleLoading, MissingModuleOrExportIsReported) {
  ModuleLibrary library;
  std::string error;
  EXPECT_FALSE(library.Open("/nonexistent/Pelloran.auf", error));
  EXPECT_NE(error.find("cannot load module"), std::string::npos);
}

// A file that is no module at all: the loader's own reason comes back on one
// line (the system's texts end in a line break on Windows), naming the file.
TEST(ModuleLoading, FileThatIsNoModuleIsReportedOnOneLine) {
  namespace fs = std::filesystem;
  // The inner scope closes the stream, so the whole file is on disk before Open reads it.
  const fs::path path = PrivateTempPath(".auf");
  {
    std::ofstream file(path, std::ios::binary);
    file << "not a module\n";
  }
  ModuleLibrary library;
  std::string error;
  EXPECT_FALSE(library.Open(path.string(), error));
  EXPECT_EQ(library.getFilterTable(), nullptr);
  // rfind(prefix, 0) == 0 tests that the error starts with the prefix naming the file. The next
  // check requires some reason after it, and the last check requires that no carriage return or
  // line feed remains anywhere.
  EXPECT_EQ(error.rfind("cannot load module " + path.string() + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), ("cannot load module " + path.string() + ": ").size());
  EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
  // The error_code overload of remove keeps a failed cleanup from throwing.
  std::error_code ignored;
  fs::remove(path, ignored);
}

#if !defined(_WIN32)
// Lists the defined dynamic symbols with nm and keeps the last space-separated word of each line
// as the name. Because of 2>&1, any complaint from nm also ends up in the set, so the equality
// check fails on it as well as on any extra export.
TEST(ModuleExports, OnlyGetFilterTableIsExported) {
  const std::string command = "nm -D --defined-only '" + ModulePath() + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t space = text.rfind(' ');
    symbols.insert(space == std::string::npos ? text : text.substr(space + 1));
  }
  // pclose yields nm's exit status, so a failed nm stops the test before the symbols are compared.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(symbols, std::set<std::string>{"GetFilterTable"});
}
#endif

}  // namespace
}  // namespace pelloran::test
