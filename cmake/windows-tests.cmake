# The module's tests as 64-bit Windows programs, run under Wine.

# Runs without the compiler's runtime DLLs on the search path.
target_link_options(module_tests PRIVATE -static)

if(CMAKE_CROSSCOMPILING_EMULATOR AND PELLORAN_WINEPREFIX)
  if(NOT EXISTS "${PELLORAN_WINE}")
    message(FATAL_ERROR "${PELLORAN_WINE} not found: the tests run under 64-bit Wine "
      "(bash tools/install-deps.sh --windows), or configure with -DPELLORAN_TESTS=OFF")
  endif()
  # One Wine session brackets the whole run (see tools/wine-session.sh).
  foreach(step start stop)
    add_test(NAME WineSession.${step}
      COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PELLORAN_WINEPREFIX}
        PELLORAN_WINE=${PELLORAN_WINE} PELLORAN_WINESERVER=${PELLORAN_WINESERVER}
        bash ${PROJECT_SOURCE_DIR}/tools/wine-session.sh ${step})
  endforeach()
  set_tests_properties(WineSession.start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(WineSession.stop PROPERTIES FIXTURES_CLEANUP wine)
  set(PELLORAN_TEST_PROPERTIES FIXTURES_REQUIRED wine)
endif()
