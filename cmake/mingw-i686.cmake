# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (posix thread model). The
# tests run under 32-bit Wine, whose every process binfmt_misc hands to qemu-i386 (the
# build machines run no 32-bit code of their own), in a prefix inside the build tree.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PELLORAN_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Every processor the editor runs on has SSE2; the passes use it (and no wider vectors
# unless the processor reports AVX2 at run time).
set(CMAKE_C_FLAGS_INIT "-msse2")
set(CMAKE_CXX_FLAGS_INIT "-msse2")

# 32-bit Wine by the path of Debian's wine32 package; the 64-bit wineserver serves it.
set(PELLORAN_WINE /usr/lib/wine/wine CACHE FILEPATH "32-bit Wine loader")
set(PELLORAN_WINESERVER /usr/lib/wine/wineserver CACHE FILEPATH "Wine server")
set(PELLORAN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
# qemu gives a 32-bit guest the top of its 4 GiB first, where Wine needs its shared page.
set(PELLORAN_WINE_ENVIRONMENT QEMU_RESERVED_VA=0x7fff0000)
# The tests run once per emulated processor, as vectors=model: the code the module must
# choose there, and qemu's model. AVX-512 is not among them: qemu 7.2 cannot emulate it.
set(PELLORAN_QEMU_RUNS "avx2=Haswell-v4;sse2=SandyBridge" CACHE STRING
  "Emulated processors of the 32-bit tests, as expected-vectors=qemu-model")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEPREFIX=${PELLORAN_WINEPREFIX} WINEDEBUG=-all ${PELLORAN_WINE_ENVIRONMENT}
    ${PELLORAN_WINE})
