// The filter table and the module's one export. Everything here is constant-
// initialised static storage: loading the module runs no code of ours.
#include "plugin/filter_table.h"

#include "plugin/filter_proc.h"

namespace {

char kFilterName[] = "Pelloran";
char kInformation[] = "Pelloran version 0.02 by Hestrel";

char kLabelX[] = "x";
char kLabelY[] = "y";
char kLabelW[] = "w";
char kLabelH[] = "h";
// Shift-JIS for the range-check label, spelled as bytes so the source encoding cannot change it.
char kLabelRangeCheck[] = "\x94\xCD\x88\xCD\x83\x60\x83\x46\x83\x62\x83\x4E";

constinit char *trackNames[4] = {kLabelX, kLabelY, kLabelW, kLabelH};
constinit int trackDefaults[4] = {1, 1, 1, 1};
constinit int trackMinima[4] = {1, 1, 1, 1};
// The one array that changes after load: the host reads the bars' ranges from it.
constinit int trackMaxima[4] = {1920, 1080, 1920, 1080};

constinit char *checkNames[1] = {kLabelRangeCheck};
constinit int checkDefaults[1] = {0};

constinit FILTER_DLL filterTable = {
    /* flag */ FILTER_FLAG_EX_INFORMATION,
    /* x */ 0,
    /* y */ 0,
    /* name */ kFilterName,
    /* track_n */ 4,
    /* track_name */ trackNames,
    /* track_default */ trackDefaults,
    /* track_s */ trackMinima,
    /* track_e */ trackMaxima,
    /* check_n */ 1,
    /* check_name */ checkNames,
    /* check_default */ checkDefaults,
    /* func_proc */ pelloran::FilterProc,
    /* func_init */ nullptr,
    /* func_exit */ nullptr,
    /* func_update */ nullptr,
    /* func_WndProc */ nullptr,
    /* track */ nullptr,
    /* check */ nullptr,
    /* ex_data_ptr */ nullptr,
    /* ex_data_size */ 0,
    /* information */ kInformation,
    /* func_save_start */ nullptr,
    /* func_save_end */ nullptr,
    /* exfunc */ nullptr,
    /* hwnd */ nullptr,
    /* dll_hinst */ nullptr,
    /* ex_data_def */ nullptr,
    /* func_is_saveframe */ nullptr,
    /* func_project_load */ nullptr,
    /* func_project_save */ nullptr,
    /* func_modify_title */ nullptr,
    /* dll_path */ nullptr,
    /* reserve */ {0, 0},
};

}  // namespace

FILTER_DLL *PELLORAN_EXPORT_CALL GetFilterTable(void) { return &filterTable; }
