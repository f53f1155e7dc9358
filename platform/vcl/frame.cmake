# The automation-server frame: COM objects, their factories and connection points, the method
# guard and the process's object count. No GUI dependency.
add_library(vplatform_frame STATIC
  com_server_count.cpp
  safecall_exception.cpp
  com_object.cpp
  com_object_factory.cpp
  connection_points.cpp
)
target_link_libraries(vplatform_frame PUBLIC vplatform_automation)

vantoro_add_test(NAME frame_test
  SOURCES
    com_server_count_test.cpp
    safecall_exception_test.cpp
    com_object_test.cpp
    com_object_factory_test.cpp
    connection_points_test.cpp
  LIBS vplatform_frame)

# The frame over the two real contracts, loaded from the compiled library files.
vantoro_add_test(NAME frame_contract_test SOURCES frame_contract_test.cpp
  LIBS vplatform_frame vantoro_contract oskarn_contract)

# Invoke through type information against the direct vtable call; the benchmark carries the Oskarn
# library as its own resource, as the presence-check server does.
vantoro_add_benchmark(NAME dispatch_benchmark SOURCES dispatch_benchmark.cpp LIBS vplatform_frame oskarn_contract)
if(TARGET dispatch_benchmark)
  vantoro_embed_typelib(TARGET dispatch_benchmark TLB ${CMAKE_BINARY_DIR}/contract/Oskarn.tlb)
endif()
