# The COM server object of the automation-server programs: start mode, registration, class
# objects and process lifetime.
add_library(vplatform_comserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/start_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/com_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_program.cpp
)
target_link_libraries(vplatform_comserver PUBLIC vplatform_vcl vplatform_frame vplatform_registry vplatform_activation_client)

vantoro_add_test(NAME start_mode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_mode_test.cpp LIBS vplatform_comserver)
vantoro_add_test(NAME server_program_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_program_test.cpp LIBS vplatform_comserver)
