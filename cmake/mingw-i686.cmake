# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (posix thread model).
# Nothing 32-bit can run on the build machine, so no emulator is set and the
# tests are left out; the module's shape is checked with objdump instead.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(PELLORAN_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PELLORAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELLORAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELLORAN_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${PELLORAN_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${PELLORAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every processor the editor runs on has SSE2; the passes use it (and no wider vectors
# unless the processor reports AVX2 at run time).
set(CMAKE_C_FLAGS_INIT "-msse2")
set(CMAKE_CXX_FLAGS_INIT "-msse2")
