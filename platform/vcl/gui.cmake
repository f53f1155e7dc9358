# The GUI layer on Qt Widgets: application object and error display, forms from design files,
# controls, string and data-aware grids, message boxes and the input prompt, conversions.
add_library(vplatform_vcl STATIC
  component.cpp
  modal_result.cpp
  headless.cpp
  font.cpp
  control.cpp
  button.cpp
  edit.cpp
  label.cpp
  panel.cpp
  main_menu.cpp
  string_grid.cpp
  db_grid.cpp
  form.cpp
  application.cpp
  program_start.cpp
  error_display.cpp
  dialogs.cpp
  conversions.cpp
  display_watch.cpp
)
target_link_libraries(vplatform_vcl PUBLIC vplatform_automation vplatform_db Qt6::Widgets)
# The display watch asks the X connection whether it broke; without libxcb it watches nothing.
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(XCB_FOUND)
  target_link_libraries(vplatform_vcl PRIVATE PkgConfig::XCB)
  target_compile_definitions(vplatform_vcl PRIVATE VANTORO_HAVE_XCB)
endif()

# Programs with windows compile their design files with uic; this turns that on for a target.
function(vantoro_use_forms target)
  set_target_properties(${target} PROPERTIES AUTOUIC ON)
endfunction()

vantoro_add_test(NAME vcl_test
  SOURCES
    gui_test_environment.cpp
    test_forms.cpp
    conversions_test.cpp
    error_display_test.cpp
    controls_test.cpp
    form_test.cpp
    string_grid_test.cpp
    dialogs_test.cpp
    db_grid_test.cpp
  LIBS vplatform_vcl Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen VANTORO_LOCPATH=${CMAKE_BINARY_DIR}/locale
      LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/testdata/lsan.supp)
if(TARGET vcl_test)
  vantoro_use_forms(vcl_test)
  set_target_properties(vcl_test PROPERTIES AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
  if(TARGET vantoro_test_locales)
    add_dependencies(vcl_test vantoro_test_locales)
  endif()
endif()

# A small program for the tests that need a process of their own: the headless fallback (no
# display at all) and the application's run and end.
add_executable(vcl_probe application_probe.cpp test_forms.cpp)
set_target_properties(vcl_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
vantoro_use_forms(vcl_probe)
set_target_properties(vcl_probe PROPERTIES AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
target_link_libraries(vcl_probe PRIVATE vplatform_vcl)

vantoro_add_test(NAME vcl_process_test
  SOURCES application_process_test.cpp
  LIBS vplatform_vcl
  LABELS process)
if(TARGET vcl_process_test)
  target_compile_definitions(vcl_process_test PRIVATE VCL_PROBE_PATH="$<TARGET_FILE:vcl_probe>")
  add_dependencies(vcl_process_test vcl_probe)
endif()
