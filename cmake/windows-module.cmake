# The module as a Windows DLL: Pelloran.auf with GetFilterTable as its only export.

target_sources(pelloran_module PRIVATE plugin/dll_main.cpp)

# -static: the host's folder holds no libstdc++, libgcc or winpthread DLL, so
#   the module carries its runtime and imports only from the system.
# --kill-at: GetFilterTable is __stdcall on 32-bit Windows, which decorates it
#   as GetFilterTable@0; the host looks it up by the plain name.
# --no-insert-timestamp: the same sources give the same bytes.
# -s in release builds: the runtime's debug sections would triple the file.
target_link_options(pelloran_module PRIVATE
  -static -Wl,--kill-at -Wl,--no-insert-timestamp $<$<CONFIG:Release,MinSizeRel>:-s>)

# The DLL's shape as the host sees it, read from the built file; our own
# objects are checked for static constructors as well.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PELLORAN_DLL_FORMAT pei-i386)
else()
  set(PELLORAN_DLL_FORMAT pei-x86-64)
endif()
enable_testing()
add_test(NAME ModuleDll.Shape
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check-dll.sh
    --objdump ${CMAKE_OBJDUMP} --format ${PELLORAN_DLL_FORMAT} $<TARGET_FILE:pelloran_module>
    $<TARGET_OBJECTS:pelloran_module> $<TARGET_FILE:pelloran_eraser>)
