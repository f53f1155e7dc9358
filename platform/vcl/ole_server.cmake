# The client-side server component TOleServer and its event sink, which the components generated
# for a coclass build on.
add_library(vplatform_oleserver STATIC ${CMAKE_CURRENT_LIST_DIR}/ole_server.cpp)
target_link_libraries(vplatform_oleserver PUBLIC vplatform_vcl vplatform_automation)
# Creating objects needs the activation library; until it exists the component can only attach
# to running objects.
if(TARGET vplatform_activation_client)
  target_link_libraries(vplatform_oleserver PUBLIC vplatform_activation_client)
  target_compile_definitions(vplatform_oleserver PRIVATE VANTORO_HAVE_ACTIVATION=1)
endif()
# This computer's name as remote activation compares it (its configured machine name).
if(TARGET vplatform_remote)
  target_link_libraries(vplatform_oleserver PUBLIC vplatform_remote)
  target_compile_definitions(vplatform_oleserver PRIVATE VANTORO_HAVE_REMOTE=1)
endif()

vantoro_add_test(NAME ole_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ole_server_test.cpp
  LIBS vplatform_oleserver
  ENV QT_QPA_PLATFORM=offscreen)
