// A shared object whose only content is the Oskarn type library, embedded as resource
// "TYPELIB" 1 by the build; the contract test loads the library from this file by path.
extern "C" int contract_oskarn_resource_marker() { return 1; }
