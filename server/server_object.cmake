# The part server object and its class factory.
add_library(vantoro_server_object STATIC ${CMAKE_CURRENT_LIST_DIR}/PartServerImpl.cpp ${CMAKE_CURRENT_LIST_DIR}/EventScope.cpp)
# The event scope's file watches run on the program's Qt event loop.
target_link_libraries(vantoro_server_object PUBLIC vantoro_store vplatform_frame vplatform_activation_client vantoro_contract
                      Qt6::Core)

vantoro_add_test(NAME part_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PartServerImpl_test.cpp
  LIBS vantoro_server_object)

vantoro_add_test(NAME part_server_movements_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PartServer2_test.cpp
  LIBS vantoro_server_object)
