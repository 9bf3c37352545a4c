// The host reads our records by byte offset, so the layout of host/filter.h is
// pinned here for the build that ships: 32-bit Windows. Any change to a field's
// type or order that would move what the host sees stops the build.
#include <cstddef>
#include <type_traits>

#include "host/filter.h"
#include "plugin/filter_proc.h"
#include "plugin/filter_table.h"

// The host calls through these pointer types; on 32-bit Windows a calling
// convention that differs from them would corrupt the host's stack.
static_assert(std::is_same_v<decltype(&GetFilterTable), GET_FILTER_TABLE>);
static_assert(std::is_same_v<decltype(&pelloran::FilterProc), FILTER_PROC>);

static_assert(sizeof(PIXEL_YC) == 6, "the host's pixels are three packed 16-bit values");
static_assert(offsetof(PIXEL_YC, y) == 0 && offsetof(PIXEL_YC, cb) == 2 &&
              offsetof(PIXEL_YC, cr) == 4);

#if defined(_WIN32) && defined(__i386__)

static_assert(sizeof(void *) == 4 && sizeof(int) == 4 && sizeof(short) == 2);
static_assert(sizeof(char *) == 4 && sizeof(FILTER_PROC) == 4);

// Offset and width of one field as the host reads it; padding could otherwise
// hide a field that changed width.
#define PELLORAN_PIN_FIELD(record, field, offset, width)                                 \
  static_assert(offsetof(record, field) == (offset) && sizeof(record::field) == (width), \
                #record "::" #field " is not where the host reads it")

// The filter table, every field, in the host's order.
PELLORAN_PIN_FIELD(FILTER, flag, 0, 4);
PELLORAN_PIN_FIELD(FILTER, x, 4, 4);
PELLORAN_PIN_FIELD(FILTER, y, 8, 4);
PELLORAN_PIN_FIELD(FILTER, name, 12, 4);
PELLORAN_PIN_FIELD(FILTER, track_n, 16, 4);
PELLORAN_PIN_FIELD(FILTER, track_name, 20, 4);
PELLORAN_PIN_FIELD(FILTER, track_default, 24, 4);
PELLORAN_PIN_FIELD(FILTER, track_s, 28, 4);
PELLORAN_PIN_FIELD(FILTER, track_e, 32, 4);
PELLORAN_PIN_FIELD(FILTER, check_n, 36, 4);
PELLORAN_PIN_FIELD(FILTER, check_name, 40, 4);
PELLORAN_PIN_FIELD(FILTER, check_default, 44, 4);
PELLORAN_PIN_FIELD(FILTER, func_proc, 48, 4);
PELLORAN_PIN_FIELD(FILTER, func_init, 52, 4);
PELLORAN_PIN_FIELD(FILTER, func_exit, 56, 4);
PELLORAN_PIN_FIELD(FILTER, func_update, 60, 4);
PELLORAN_PIN_FIELD(FILTER, func_WndProc, 64, 4);
PELLORAN_PIN_FIELD(FILTER, track, 68, 4);
PELLORAN_PIN_FIELD(FILTER, check, 72, 4);
PELLORAN_PIN_FIELD(FILTER, ex_data_ptr, 76, 4);
PELLORAN_PIN_FIELD(FILTER, ex_data_size, 80, 4);
PELLORAN_PIN_FIELD(FILTER, information, 84, 4);
PELLORAN_PIN_FIELD(FILTER, func_save_start, 88, 4);
PELLORAN_PIN_FIELD(FILTER, func_save_end, 92, 4);
PELLORAN_PIN_FIELD(FILTER, exfunc, 96, 4);
PELLORAN_PIN_FIELD(FILTER, hwnd, 100, 4);
PELLORAN_PIN_FIELD(FILTER, dll_hinst, 104, 4);
PELLORAN_PIN_FIELD(FILTER, ex_data_def, 108, 4);
PELLORAN_PIN_FIELD(FILTER, func_is_saveframe, 112, 4);
PELLORAN_PIN_FIELD(FILTER, func_project_load, 116, 4);
PELLORAN_PIN_FIELD(FILTER, func_project_save, 120, 4);
PELLORAN_PIN_FIELD(FILTER, func_modify_title, 124, 4);
PELLORAN_PIN_FIELD(FILTER, dll_path, 128, 4);
PELLORAN_PIN_FIELD(FILTER, reserve, 132, 8);
static_assert(sizeof(FILTER) == 140);
static_assert(sizeof(FILTER_DLL) == sizeof(FILTER));

// The frame record: the fields the filter reads, and its full size.
PELLORAN_PIN_FIELD(FILTER_PROC_INFO, ycp_edit, 4, 4);
PELLORAN_PIN_FIELD(FILTER_PROC_INFO, ycp_temp, 8, 4);
PELLORAN_PIN_FIELD(FILTER_PROC_INFO, w, 12, 4);
PELLORAN_PIN_FIELD(FILTER_PROC_INFO, h, 16, 4);
PELLORAN_PIN_FIELD(FILTER_PROC_INFO, max_w, 20, 4);
PELLORAN_PIN_FIELD(FILTER_PROC_INFO, max_h, 24, 4);
PELLORAN_PIN_FIELD(FILTER_PROC_INFO, editp, 60, 4);
static_assert(sizeof(FILTER_PROC_INFO) == 104);

// The host's service table: the two slots the filter calls.
PELLORAN_PIN_FIELD(EXFUNC, is_saving, 20, 4);
PELLORAN_PIN_FIELD(EXFUNC, filter_window_update, 84, 4);

#endif
