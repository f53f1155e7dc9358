# Automation data types: BSTR, VARIANT, SAFEARRAY, conversions, OleVariant, and the thread's
# error information (its texts are BSTRs).
#
# This file is also a script: the build runs it with `cmake -P` to compile the locales that the
# tests switch to (a decimal comma, a Latin-1 character set), so no test depends on which locales
# the machine happens to have installed.
if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DLOCALE_SOURCE=de_DE -DLOCALE_CHARMAP=UTF-8 -DLOCALE_OUTPUT=<dir> -P data_types.cmake
  find_program(LOCALEDEF localedef)
  if(NOT LOCALEDEF)
    message(FATAL_ERROR "localedef not found; install the Debian package 'locales' (scripts/setup.sh)")
  endif()
  execute_process(
    COMMAND ${LOCALEDEF} -i ${LOCALE_SOURCE} -f ${LOCALE_CHARMAP} ${LOCALE_OUTPUT}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # localedef exits with 1 when it only warned; the locale is written all the same.
  if(NOT (rc EQUAL 0 OR rc EQUAL 1) OR NOT EXISTS ${LOCALE_OUTPUT}/LC_NUMERIC OR NOT EXISTS ${LOCALE_OUTPUT}/LC_CTYPE)
    message(FATAL_ERROR "localedef -i ${LOCALE_SOURCE} -f ${LOCALE_CHARMAP} failed (${rc}):\n${out}\n${err}")
  endif()
  return()
endif()

target_sources(vplatform_automation PRIVATE
  block_cache.cpp
  bstr.cpp
  locale.cpp
  variant.cpp
  variant_change_type.cpp
  safe_array.cpp
  ole_variant.cpp
  dispatch.cpp
  error_info.cpp
)

# Locales for tests, compiled into the build tree. Tests point LOCPATH at this directory before
# they switch LC_ALL to one of them.
set(VANTORO_TEST_LOCALE_DIR ${CMAKE_BINARY_DIR}/locale)
set(_vantoro_locale_outputs)
foreach(_locale "de_DE;UTF-8" "de_DE;ISO-8859-1")
  list(GET _locale 0 _source)
  list(GET _locale 1 _charmap)
  set(_dir ${VANTORO_TEST_LOCALE_DIR}/${_source}.${_charmap})
  add_custom_command(
    OUTPUT ${_dir}/LC_NUMERIC
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTORO_TEST_LOCALE_DIR}
    COMMAND ${CMAKE_COMMAND} -DLOCALE_SOURCE=${_source} -DLOCALE_CHARMAP=${_charmap} -DLOCALE_OUTPUT=${_dir}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Compiling test locale ${_source}.${_charmap}"
    VERBATIM)
  list(APPEND _vantoro_locale_outputs ${_dir}/LC_NUMERIC)
endforeach()
add_custom_target(vantoro_test_locales DEPENDS ${_vantoro_locale_outputs})

vantoro_add_test(NAME automation_data_types_test
  SOURCES
    block_cache_test.cpp
    bstr_test.cpp
    locale_test.cpp
    variant_test.cpp
    variant_change_type_test.cpp
    safe_array_test.cpp
    ole_variant_test.cpp
    dispatch_test.cpp
    error_info_test.cpp
  LIBS vplatform_automation
  ENV VANTORO_LOCPATH=${VANTORO_TEST_LOCALE_DIR})
add_dependencies(automation_data_types_test vantoro_test_locales)
# The same directory as a built-in default, so the binary also finds its locales when it is run
# by hand or when the environment does not reach it.
target_compile_definitions(automation_data_types_test PRIVATE
  VANTORO_TEST_LOCALE_DIR="${VANTORO_TEST_LOCALE_DIR}")
