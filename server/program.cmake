# The part server's window and the program vantoro (build/bin/vantoro), which carries the Vantoro
# type library as its resource "TYPELIB" 1.
add_library(vantoro_mainform STATIC ${CMAKE_CURRENT_LIST_DIR}/MainForm.cpp ${CMAKE_CURRENT_LIST_DIR}/MainForm.ui)
vantoro_use_forms(vantoro_mainform)
target_link_libraries(vantoro_mainform PUBLIC vantoro_store vplatform_gui)

# The program and its tests stand on the activation library: the COM server object registers
# class objects through it.
if(NOT TARGET vplatform_activation_client)
  message(STATUS "vantoro is not built yet: the activation library vplatform_activation_client does not exist")
  return()
endif()

add_executable(vantoro ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vantoro PRIVATE vantoro_mainform vantoro_server_object vplatform_server_startup)
vantoro_embed_typelib(TARGET vantoro TLB ${CMAKE_BINARY_DIR}/contract/Vantoro.tlb)

# The window over a real store and server object, in one process.
vantoro_add_test(NAME server_form_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MainForm_test.cpp
  LIBS vantoro_mainform vantoro_server_object vplatform_gui_testing Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen LC_ALL=C)

# The closing question through the real window, in one process.
vantoro_add_test(NAME server_closing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MainForm_closing_test.cpp
  LIBS vantoro_mainform vplatform_server_startup Qt6::Test)

# The client process of the servers' process tests (the presence-check server's tests use it too).
add_executable(vantoro_test_client ${CMAKE_CURRENT_LIST_DIR}/test_client.cpp)
set_target_properties(vantoro_test_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(vantoro_test_client PRIVATE vplatform_activation_client vplatform_automation vantoro_contract oskarn_contract)
# Every call it makes goes through proxies, whose function tables are made at run time from the
# type library and carry no C++ type information for the sanitizer's vptr check.
if(VANTORO_SANITIZE)
  target_compile_options(vantoro_test_client PRIVATE -fno-sanitize=vptr)
endif()

vantoro_add_test(NAME vantoro_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_process_test.cpp
  LIBS vplatform_activation_testing vantoro_store vplatform_registry vantoro_contract
  LABELS process)
if(TARGET vantoro_process_test)
  add_dependencies(vantoro_process_test vantoro vantoro_test_client vantoro-activation)
endif()

# GetAll of a million rows from another process, with the server's memory before and after.
vantoro_add_test(NAME part_server_large_result_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/large_result_process_test.cpp
  LIBS vplatform_activation_testing vantoro_store vantoro_contract vplatform_activation_client
  LABELS process)
if(TARGET part_server_large_result_process_test)
  add_dependencies(part_server_large_result_process_test vantoro vantoro-activation)
endif()

# GetAll across processes against a local scan, and the server's memory around a large GetAll.
vantoro_add_benchmark(NAME part_server_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/part_server_bench.cpp
  LIBS vplatform_activation_testing vantoro_store vantoro_contract vplatform_activation_client)
if(TARGET part_server_bench)
  add_dependencies(part_server_bench vantoro vantoro-activation)
endif()

# The movements through the real program: old and new clients, and a server killed mid-change.
vantoro_add_test(NAME vantoro_movements_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/movements_process_test.cpp
  LIBS vplatform_activation_testing vantoro_store vantoro_contract
  LABELS process)
if(TARGET vantoro_movements_process_test)
  add_dependencies(vantoro_movements_process_test vantoro vantoro_test_client vantoro-activation partdb)
endif()
