// The frame procedure that the filter table hands to the host.
#ifndef PELLORAN_PLUGIN_FILTER_PROC_H
#define PELLORAN_PLUGIN_FILTER_PROC_H

#include "host/filter.h"

namespace pelloran {

BOOL FilterProc(FILTER *fp, FILTER_PROC_INFO *fpip);

}  // namespace pelloran

#endif  // PELLORAN_PLUGIN_FILTER_PROC_H
