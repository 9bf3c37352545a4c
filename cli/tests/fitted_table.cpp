// A module for the command's tests: Pelloran's frame procedure behind a table
// whose maxima are all 1, so the procedure fits the ranges to the first frame
// it sees and calls filter_window_update.
#include "plugin/filter_proc.h"
#include "plugin/filter_table.h"

namespace {

char kName[] = "Pelloran (fitted ranges)";
char kInformation[] = "Pelloran test module with fitted ranges";
char kX[] = "x";
char kY[] = "y";
char kW[] = "w";
char kH[] = "h";
char kCheck[] = "range";
char *trackNames[4] = {kX, kY, kW, kH};
int trackDefaults[4] = {1, 1, 1, 1};
int trackMinima[4] = {1, 1, 1, 1};
int trackMaxima[4] = {1, 1, 1, 1};
char *checkNames[1] = {kCheck};
int checkDefaults[1] = {0};

FILTER_DLL MakeTable() {
  FILTER_DLL table{};
  table.flag = FILTER_FLAG_EX_INFORMATION;
  table.name = kName;
  table.track_n = 4;
  table.track_name = trackNames;
  table.track_default = trackDefaults;
  table.track_s = trackMinima;
  table.track_e = trackMaxima;
  table.check_n = 1;
  table.check_name = checkNames;
  table.check_default = checkDefaults;
  table.func_proc = pelloran::FilterProc;
  table.information = kInformation;
  return table;
}

FILTER_DLL filterTable = MakeTable();

}  // namespace

FILTER_DLL *PELLORAN_EXPORT_CALL GetFilterTable(void) { return &filterTable; }
