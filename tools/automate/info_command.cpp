#include "tools/automate/info_command.h"

#include "tools/automate/type_description.h"

int RunInfoCommand(const CommandLine& command, Environment& env) {
  Outcome<OpenObject> open = Open(command, env, false);
  if (!open) {
    PrintFailure(*env.err, open.failure());
    return kExitFailure;
  }
  const ObjectTypes types = FindObjectTypes(open.value().object.get(), open.value().target.clsid);
  if (!types.classInfo && !types.dispatchInfo) {
    Failure f;
    f.step = "info " + command.target;
    f.code = TYPE_E_ELEMENTNOTFOUND;
    f.message = "no type information: the object offers none (IProvideClassInfo, IDispatch::GetTypeInfo) and no "
                "library is registered for its class";
    PrintFailure(*env.err, f);
    return kExitFailure;
  }
  *env.out << DescribeClass(types, open.value().target).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
           << '\n';
  env.out->flush();
  return kExitOk;
}
