// The module's one export: the filter table.
#ifndef PELLORAN_PLUGIN_FILTER_TABLE_H
#define PELLORAN_PLUGIN_FILTER_TABLE_H

#include "host/filter.h"

#if defined(_WIN32)
#define PELLORAN_EXPORT __declspec(dllexport)
#else
#define PELLORAN_EXPORT __attribute__((visibility("default")))
#endif

extern "C" PELLORAN_EXPORT FILTER_DLL *PELLORAN_EXPORT_CALL GetFilterTable(void);

#endif  // PELLORAN_PLUGIN_FILTER_TABLE_H
