// `automate info`: a class's interfaces and their methods, DISPIDs and parameters, read from its
// type information and written as JSON. Type names are those of the typed argument form ("I4",
// "BSTR", "VARIANT", "I4[]"), with "*" for a pointer and the referenced type's name for a
// user-defined type. Thread: the apartment's (type information may be shared).
#pragma once

#include <nlohmann/json.hpp>

#include "tools/automate/object_source.h"
#include "tools/automate/object_types.h"

// {"class": ..., "clsid": ..., "progid": ..., "description": ..., "interfaces": [...]}; each
// interface {"name", "iid", "kind", "flags", "description", "base", "methods": [{"name",
// "dispid", "invoke", "returns", "params": [{"name", "type", "flags"}]}]}. Without a coclass,
// the one interface IDispatch serves.
nlohmann::ordered_json DescribeClass(const ObjectTypes& types, const Target& target);

// The text of a type ("VARIANT*", "I4[]"); owner resolves user-defined types.
std::string TypeDescText(const TYPEDESC& type, ITypeInfo* owner);
