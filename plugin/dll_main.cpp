// Entry routine of the Windows module. The filter table is complete in static
// storage before the module is mapped, so attaching and detaching have nothing
// to do and must not fail the host's load.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
