/*
 * Carries out a single method call from the command line. The argument words are turned into
 * variants first, then the object is obtained, the method is called through its dispatch pointer,
 * and the returned variant is written as JSON. Failures from the last three steps all leave
 * through one helper, so they share a format and an exit code.
 */
#include "tools/automate/call_command.h"

#include "tools/automate/argument_parser.h"
#include "tools/automate/dispatch_call.h"
#include "tools/automate/result_printer.h"

namespace {

int Failed(const CommandLine& command, Environment& env, const Failure& failure) {
  // With --json the failure is one compact line; the replace handler substitutes invalid UTF-8 in
  // a message where dump would otherwise throw.
  if (command.json) {
    *env.err << nlohmann::ordered_json{{"error", FailureToJson(failure)}}.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
             << '\n';
    env.err->flush();
  } else {
    PrintFailure(*env.err, failure);
  }
  return kExitFailure;
}

}  // namespace

int RunCallCommand(const CommandLine& command, Environment& env) {
  std::vector<OleVariant> args;
  for (size_t i = 0; i < command.args.size(); ++i) {
    Result<OleVariant> arg = ParseArgument(command.args[i]);
    if (!arg) {
      *env.err << "automate: argument " << (i + 1) << ": " << arg.error().message << "\n";
      return kExitUsage;
    }
    args.push_back(std::move(arg.value()));
  }

  Outcome<OpenObject> open = Open(command, env, true);
  if (!open) return Failed(command, env, open.failure());
  // The dispatch pointer is borrowed from open, which therefore has to stay in scope during the
  // call.
  Outcome<OleVariant> result = CallMethod(open.value().dispatch.get(), command.method, args);
  if (!result) return Failed(command, env, result.failure());
  Result<nlohmann::ordered_json> json = VariantToJson(result.value().Raw(), command.form);
  if (!json) {
    Failure f;
    f.step = "print the result of " + command.method;
    f.code = json.error().code;
    f.message = json.error().message;
    return Failed(command, env, f);
  }
  WriteLine(env, json.value());
  return kExitOk;
}
