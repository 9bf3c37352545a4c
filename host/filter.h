/*
 * The host interface of a video filter module, as Pelloran uses it.
 *
 * Plain C records, usable from C and C++. The host loads the module, calls its
 * export GetFilterTable() once, keeps its own copy of the returned table (and
 * fills in track, check and exfunc there), and then calls func_proc once per
 * frame. Field order and widths are the host's binary layout: do not reorder.
 */
#ifndef PELLORAN_HOST_FILTER_H
#define PELLORAN_HOST_FILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Calling convention of the export on 32-bit Windows; empty elsewhere. */
#if defined(_WIN32) && defined(__i386__)
#define PELLORAN_EXPORT_CALL __stdcall
#else
#define PELLORAN_EXPORT_CALL
#endif

/* One pixel: y 0..4096 full scale, cb and cr about -2048..2048. (0,0,0) is black. */
typedef struct PIXEL_YC {
  short y;
  short cb;
  short cr;
} PIXEL_YC;

/* The module sets this flag when the table carries an information text. */
#define FILTER_FLAG_EX_INFORMATION 0x00040000

typedef struct FILTER FILTER;

/* Frame record handed to func_proc. Only the named fields are read by the filter. */
typedef struct FILTER_PROC_INFO {
  int flag;
  PIXEL_YC *ycp_edit; /* the frame; the result is left here */
  PIXEL_YC *ycp_temp; /* scratch buffer of the same geometry */
  int w, h;           /* frame size in pixels */
  int max_w, max_h;   /* buffer geometry: row stride max_w, capacity max_w * max_h */
  int frame;
  int frame_n;
  int org_w, org_h;
  short *audiop;
  int audio_n;
  int audio_ch;
  void *pixelp;
  void *editp; /* opaque, only passed back to the host */
  int yc_size;
  int line_size;
  int reserve[8];
} FILTER_PROC_INFO;

typedef BOOL (*EXFUNC_UNUSED)(void);

/*
 * The host's service table. Of it the filter calls is_saving and
 * filter_window_update; the other slots keep those two at the host's offsets.
 */
typedef struct EXFUNC {
  EXFUNC_UNUSED unused_before_saving[5];
  BOOL (*is_saving)(void *editp); /* nonzero while the host writes an output file */
  EXFUNC_UNUSED unused_before_update[15];
  BOOL (*filter_window_update)(FILTER *fp); /* host redraws the window, rereads track_e */
  EXFUNC_UNUSED unused_after_update[56];
} EXFUNC;

typedef BOOL (*FILTER_PROC)(FILTER *fp, FILTER_PROC_INFO *fpip);

/*
 * The filter table. The module hands out one static record; the host keeps a
 * copy of the same type (FILTER) with track, check and exfunc filled in.
 */
struct FILTER {
  int flag;
  int x, y; /* window size */
  char *name;
  int track_n;
  char **track_name;
  int *track_default;
  int *track_s; /* minima */
  int *track_e; /* maxima */
  int check_n;
  char **check_name;
  int *check_default;
  FILTER_PROC func_proc;
  BOOL (*func_init)(FILTER *fp);
  BOOL (*func_exit)(FILTER *fp);
  BOOL (*func_update)(FILTER *fp, int status);
  BOOL (*func_WndProc)
  (void *hwnd, unsigned int message, uintptr_t wparam, intptr_t lparam, void *editp, FILTER *fp);
  int *track; /* filled in by the host: current track values */
  int *check; /* filled in by the host: current check box values */
  void *ex_data_ptr;
  int ex_data_size;
  char *information;
  BOOL (*func_save_start)(FILTER *fp, int start, int end, void *editp);
  BOOL (*func_save_end)(FILTER *fp, void *editp);
  EXFUNC *exfunc; /* filled in by the host */
  void *hwnd;
  void *dll_hinst;
  void *ex_data_def;
  BOOL (*func_is_saveframe)
  (FILTER *fp, void *editp, int saveno, int frame, int fps, int edit_flag, int inter);
  BOOL (*func_project_load)(FILTER *fp, void *editp, void *data, int size);
  BOOL (*func_project_save)(FILTER *fp, void *editp, void *data, int *size);
  BOOL (*func_modify_title)(FILTER *fp, void *editp, int frame, char *title, int max_title);
  char *dll_path;
  int reserve[2];
};

typedef FILTER FILTER_DLL;

/* The module's one export. */
typedef FILTER_DLL *(PELLORAN_EXPORT_CALL *GET_FILTER_TABLE)(void);

#ifdef __cplusplus
}
#endif

#endif /* PELLORAN_HOST_FILTER_H */
