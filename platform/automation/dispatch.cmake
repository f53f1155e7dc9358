# IDispatch served from type information: the libffi engine behind ITypeInfo::Invoke.
target_sources(vplatform_automation PRIVATE dispatch_invoke.cpp)
vantoro_add_test(NAME dispatch_invoke_test SOURCES dispatch_invoke_test.cpp LIBS vplatform_automation)
vantoro_add_test(NAME dispatch_object_base_test SOURCES dispatch_object_base_test.cpp LIBS vplatform_automation)
