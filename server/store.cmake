# The parts store: TPart, TPartDM and the installation setting that names the table's directory.
add_library(vantoro_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataModule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Settings.cpp
)
# The field numbers are the contract's FieldNumbers.
target_link_libraries(vantoro_store PUBLIC vplatform_settings vplatform_db vplatform_automation vantoro_contract)

vantoro_add_test(NAME store_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Parts_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DataModule_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DataModule_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Settings_test.cpp
  LIBS vantoro_store)

vantoro_add_benchmark(NAME store_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataModule_bench.cpp
  LIBS vantoro_store)
