/*
 * Answers one of two questions about a target, with JSON on the output stream and failures on the
 * error stream. The served question only resolves the target and asks about its server. The other
 * path opens the object, collects its type information and prints a description of the class.
 */
#include "tools/automate/info_command.h"

#include "tools/automate/type_description.h"

namespace {

int RunServedQuestion(const CommandLine& command, Environment& env) {
  Outcome<Target> target = env.resolve(command.target);
  if (!target) {
    PrintFailure(*env.err, target.failure());
    return kExitFailure;
  }
  Outcome<bool> served = env.served(target.value());
  if (!served) {
    PrintFailure(*env.err, served.failure());
    return kExitFailure;
  }
  nlohmann::ordered_json line{{"clsid", GuidToString(target.value().clsid)}};
  line["progid"] = target.value().progId.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(target.value().progId);
  line["served"] = served.value();
  WriteLine(env, line);
  // A clean "no" still prints its line; only the exit status matches that of a failure, so a
  // script tells them apart by the output.
  return served.value() ? kExitOk : kExitFailure;
}

}  // namespace

int RunInfoCommand(const CommandLine& command, Environment& env) {
  if (command.served) return RunServedQuestion(command, env);
  Outcome<OpenObject> open = Open(command, env, false);
  if (!open) {
    PrintFailure(*env.err, open.failure());
    return kExitFailure;
  }
  const ObjectTypes types = FindObjectTypes(open.value().object.get(), open.value().target.clsid);
  // Either type is enough to go on; the description is refused only when both are null.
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
