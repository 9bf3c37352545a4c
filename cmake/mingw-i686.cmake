# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (posix thread model).
# Nothing 32-bit can run on the build machine, so no emulator is set and the
# tests are left out; the module's shape is checked with objdump instead.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PELLORAN_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Every processor the editor runs on has SSE2; the passes use it (and no wider vectors
# unless the processor reports AVX2 at run time).
set(CMAKE_C_FLAGS_INIT "-msse2")
set(CMAKE_CXX_FLAGS_INIT "-msse2")
