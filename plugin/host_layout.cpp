// The host reads our records by byte offset, so the layout of host/filter.h is
// pinned here for the build that ships: 32-bit Windows. Any change to a field's
// type or order that would move what the host sees stops the build.
#include <cstddef>

#include "host/filter.h"

static_assert(sizeof(PIXEL_YC) == 6, "the host's pixels are three packed 16-bit values");
static_assert(offsetof(PIXEL_YC, y) == 0 && offsetof(PIXEL_YC, cb) == 2 &&
              offsetof(PIXEL_YC, cr) == 4);

#if defined(_WIN32) && defined(__i386__)

static_assert(sizeof(void *) == 4 && sizeof(int) == 4 && sizeof(short) == 2);
static_assert(sizeof(char *) == 4 && sizeof(FILTER_PROC) == 4);

// The filter table, every field, in the host's order.
static_assert(offsetof(FILTER, flag) == 0);
static_assert(offsetof(FILTER, x) == 4);
static_assert(offsetof(FILTER, y) == 8);
static_assert(offsetof(FILTER, name) == 12);
static_assert(offsetof(FILTER, track_n) == 16);
static_assert(offsetof(FILTER, track_name) == 20);
static_assert(offsetof(FILTER, track_default) == 24);
static_assert(offsetof(FILTER, track_s) == 28);
static_assert(offsetof(FILTER, track_e) == 32);
static_assert(offsetof(FILTER, check_n) == 36);
static_assert(offsetof(FILTER, check_name) == 40);
static_assert(offsetof(FILTER, check_default) == 44);
static_assert(offsetof(FILTER, func_proc) == 48);
static_assert(offsetof(FILTER, func_init) == 52);
static_assert(offsetof(FILTER, func_exit) == 56);
static_assert(offsetof(FILTER, func_update) == 60);
static_assert(offsetof(FILTER, func_WndProc) == 64);
static_assert(offsetof(FILTER, track) == 68);
static_assert(offsetof(FILTER, check) == 72);
static_assert(offsetof(FILTER, ex_data_ptr) == 76);
static_assert(offsetof(FILTER, ex_data_size) == 80);
static_assert(offsetof(FILTER, information) == 84);
static_assert(offsetof(FILTER, func_save_start) == 88);
static_assert(offsetof(FILTER, func_save_end) == 92);
static_assert(offsetof(FILTER, exfunc) == 96);
static_assert(offsetof(FILTER, hwnd) == 100);
static_assert(offsetof(FILTER, dll_hinst) == 104);
static_assert(offsetof(FILTER, ex_data_def) == 108);
static_assert(offsetof(FILTER, func_is_saveframe) == 112);
static_assert(offsetof(FILTER, func_project_load) == 116);
static_assert(offsetof(FILTER, func_project_save) == 120);
static_assert(offsetof(FILTER, func_modify_title) == 124);
static_assert(offsetof(FILTER, dll_path) == 128);
static_assert(offsetof(FILTER, reserve) == 132);
static_assert(sizeof(FILTER) == 140);
static_assert(sizeof(FILTER_DLL) == sizeof(FILTER));

// The frame record: the fields the filter reads, and its full size.
static_assert(offsetof(FILTER_PROC_INFO, ycp_edit) == 4);
static_assert(offsetof(FILTER_PROC_INFO, ycp_temp) == 8);
static_assert(offsetof(FILTER_PROC_INFO, w) == 12);
static_assert(offsetof(FILTER_PROC_INFO, h) == 16);
static_assert(offsetof(FILTER_PROC_INFO, max_w) == 20);
static_assert(offsetof(FILTER_PROC_INFO, max_h) == 24);
static_assert(offsetof(FILTER_PROC_INFO, editp) == 60);
static_assert(sizeof(FILTER_PROC_INFO) == 104);

// The host's service table: the two slots the filter calls.
static_assert(offsetof(EXFUNC, is_saving) == 20);
static_assert(offsetof(EXFUNC, filter_window_update) == 84);

#endif
