# Shared helpers for the project's targets.

# Fails the configure step when a source is missing: a test or benchmark that silently drops out
# of the build would pass every run by not running.
function(_vantoro_require_sources WHAT)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "${WHAT}: source ${src} does not exist")
    endif()
  endforeach()
endfunction()

# vantoro_add_test(NAME <name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...])
# A GoogleTest program registered with CTest. Label "unit" marks tests that run in-process
# only; they are the ones the sanitizer build runs too.
function(vantoro_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "test ${T_NAME}: no sources")
  endif()
  _vantoro_require_sources("test ${T_NAME}" ${T_SOURCES})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY VANTORO_UNIT_TEST_TARGETS ${T_NAME})
  endif()
  # Every test gets the project's leak suppressions (glibc's own leaks); a test's ENV may add more.
  set(_env "VANTORO_BUILD_DIR=${CMAKE_BINARY_DIR}" "VANTORO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp" ${T_ENV})
  # gtest_discover_tests loses the separators of a list-valued ENVIRONMENT property, so the
  # environment is given by running each test through "cmake -E env" instead.
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${_env}")
  string(REPLACE ";" "\\;" _labels "${T_LABELS}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${_labels}" TIMEOUT ${T_TIMEOUT})
endfunction()

# vantoro_add_benchmark(NAME <name> SOURCES ... [LIBS ...])
function(vantoro_add_benchmark)
  if(NOT VANTORO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT B_SOURCES)
    message(FATAL_ERROR "benchmark ${B_NAME}: no sources")
  endif()
  _vantoro_require_sources("benchmark ${B_NAME}" ${B_SOURCES})
  add_executable(${B_NAME} ${B_SOURCES})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# vantoro_add_fuzzer(NAME <name> SOURCES ... [LIBS ...] CORPUS <dir>)
# The sources define LLVMFuzzerTestOneInput. With clang and VANTORO_FUZZ=ON it links against
# libFuzzer; otherwise it links a small driver that replays the corpus plus a bounded number of
# mutations of it, registered as a CTest test so every build exercises the decoder.
option(VANTORO_FUZZ "Link fuzz targets against libFuzzer (clang only)" OFF)
function(vantoro_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SOURCES)
    message(FATAL_ERROR "fuzz target ${F_NAME}: no sources")
  endif()
  _vantoro_require_sources("fuzz target ${F_NAME}" ${F_SOURCES})
  add_executable(${F_NAME} ${F_SOURCES})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  if(VANTORO_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
    set_property(GLOBAL APPEND PROPERTY VANTORO_UNIT_TEST_TARGETS ${F_NAME})
    set_tests_properties(${F_NAME} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
  endif()
endfunction()

# unit_tests builds every executable that a test labelled "unit" runs, and nothing else: the
# sanitizer pass builds only this target instead of every program, benchmark and process test.
function(vantoro_add_unit_tests_target)
  get_property(_targets GLOBAL PROPERTY VANTORO_UNIT_TEST_TARGETS)
  add_custom_target(unit_tests)
  if(_targets)
    add_dependencies(unit_tests ${_targets})
  endif()
endfunction()
