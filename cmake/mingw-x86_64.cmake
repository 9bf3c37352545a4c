# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which GoogleTest needs for std::mutex). The programs run under 64-bit Wine, in
# a prefix of their own inside the build tree.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(PELLORAN_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Wine by the paths of Debian's wine64 and libwine packages: /usr/bin/wine would
# choose between 32 and 64 bit on its own, and 32-bit Wine cannot start here.
set(PELLORAN_WINE /usr/lib/wine/wine64 CACHE FILEPATH "64-bit Wine loader")
set(PELLORAN_WINESERVER /usr/lib/wine/wineserver CACHE FILEPATH "Wine server")
set(PELLORAN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEPREFIX=${PELLORAN_WINEPREFIX} WINEDEBUG=-all ${PELLORAN_WINE})
