// A loadable library that is no filter module: it lacks GetFilterTable.
extern "C" __attribute__((visibility("default"))) int PelloranTestNotAFilter(void) { return 0; }
