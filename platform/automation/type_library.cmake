# Type libraries: the binary format and the built-in stdole2 description (shared with the
# compiler in tools/tlbc, so they depend on no other platform code), the loader and the
# ITypeLib / ITypeInfo objects.
include(${CMAKE_SOURCE_DIR}/cmake/TypeLibrary.cmake)

add_library(vtypelib_format STATIC type_lib_format.cpp stdole.cpp)
target_link_libraries(vplatform_automation PUBLIC vtypelib_format)
target_sources(vplatform_automation PRIVATE
  elf_resource.cpp
  type_info_impl.cpp
  type_lib.cpp
)

# Test data locations are compiled in: a test's environment carries only one variable.
vantoro_add_test(NAME type_lib_format_test SOURCES type_lib_format_test.cpp elf_resource_test.cpp LIBS vtypelib_format vplatform_automation)
target_compile_definitions(type_lib_format_test PRIVATE VANTORO_TYPELIB_SAMPLES="${CMAKE_CURRENT_SOURCE_DIR}/testdata/typelib")
# The loader's tests over the compiled Vantoro library are in tests/platform.
vantoro_add_fuzzer(NAME type_lib_fuzzer SOURCES type_lib_fuzzer.cpp LIBS vplatform_automation
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/typelib)
