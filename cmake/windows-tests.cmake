# The module's tests as Windows programs, run under Wine: 64-bit Wine for the x86-64
# build, 32-bit Wine on qemu-i386 for the i686 one, there once per processor model of
# PELLORAN_QEMU_RUNS.

# Runs without the compiler's runtime DLLs on the search path.
target_link_options(module_tests PRIVATE -static)

if(NOT (CMAKE_CROSSCOMPILING_EMULATOR AND PELLORAN_WINEPREFIX))
  gtest_discover_tests(module_tests DISCOVERY_TIMEOUT 60)
  return()
endif()

if(PELLORAN_QEMU_RUNS)
  # Where this machine cannot run 32-bit programs under qemu the tests are still built,
  # and each run reports itself skipped with the reason.
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check-wine32.sh ${PELLORAN_WINE}
    RESULT_VARIABLE wine32_unusable ERROR_VARIABLE wine32_reason OUTPUT_QUIET
    ERROR_STRIP_TRAILING_WHITESPACE)
  if(wine32_unusable)
    message(WARNING "The 32-bit Windows tests will be skipped: ${wine32_reason}. "
      "Configure again once that is fixed.")
    foreach(run IN LISTS PELLORAN_QEMU_RUNS)
      string(REGEX REPLACE "=.*" "" vectors "${run}")
      add_test(NAME ${vectors}.Skipped
        COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${wine32_reason}")
      set_tests_properties(${vectors}.Skipped PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
    endforeach()
    return()
  endif()
  target_sources(module_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/processor_vectors_test.cpp)
elseif(NOT EXISTS "${PELLORAN_WINE}")
  message(FATAL_ERROR "${PELLORAN_WINE} not found: the tests run under 64-bit Wine "
    "(bash tools/install-deps.sh --windows), or configure with -DPELLORAN_TESTS=OFF")
endif()

# One Wine session brackets the whole run (see tools/wine-session.sh).
foreach(step start stop)
  add_test(NAME WineSession.${step}
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PELLORAN_WINEPREFIX}
      ${PELLORAN_WINE_ENVIRONMENT}
      PELLORAN_WINE=${PELLORAN_WINE} PELLORAN_WINESERVER=${PELLORAN_WINESERVER}
      bash ${PROJECT_SOURCE_DIR}/tools/wine-session.sh ${step})
endforeach()
set_tests_properties(WineSession.start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(WineSession.stop PROPERTIES FIXTURES_CLEANUP wine)

# gtest's closing line for one passed test decides a pass, not the exit status: a program
# that dies, or that a crash debugger lets exit 0, never prints it. A crash that Wine
# reports fails the test even after that line, and a hang fails at the timeout.
set(test_properties
  FIXTURES_REQUIRED wine
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test\\."
  FAIL_REGULAR_EXPRESSION "wine: Unhandled"
  TIMEOUT 300)
# The first discovery creates the prefix, which under qemu takes half a minute or more.
set(discovery_timeout 300)

if(PELLORAN_QEMU_RUNS)
  # Each run's tests carry their processor in their command (QEMU_CPU) and in their names'
  # prefix: gtest_discover_tests takes the target's emulator when it is called, so each
  # call gets its own. check=off keeps qemu from warning about the model's features it
  # does not emulate.
  foreach(run IN LISTS PELLORAN_QEMU_RUNS)
    string(REGEX REPLACE "=.*" "" vectors "${run}")
    string(REGEX REPLACE "^[^=]*=" "" model "${run}")
    set_property(TARGET module_tests PROPERTY CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEPREFIX=${PELLORAN_WINEPREFIX} WINEDEBUG=-all ${PELLORAN_WINE_ENVIRONMENT}
        QEMU_CPU=${model},check=off PELLORAN_EXPECTED_VECTORS=${vectors} ${PELLORAN_WINE})
    gtest_discover_tests(module_tests TEST_PREFIX ${vectors}.
      DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES ${test_properties})
  endforeach()
else()
  gtest_discover_tests(module_tests
    DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES ${test_properties})
endif()
