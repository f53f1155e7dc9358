/*
 * Chains resolving, obtaining and the IDispatch query into one OpenObject, stopping at the first
 * failure, and writes the JSON output lines.
 */
#include "tools/automate/environment.h"

#include "tools/automate/result_printer.h"

Outcome<OpenObject> Open(const CommandLine& command, Environment& env, bool requireDispatch) {
  Outcome<Target> target = env.resolve(command.target);
  if (!target) return target.failure();
  // Resolving sees only the target's text, so the machine is added before obtain uses the target.
  target.value().machine = command.machine;
  Outcome<ComPtr<IUnknown>> object = env.obtain(target.value(), command.mode);
  if (!object) return object.failure();
  OpenObject open{target.value(), object.value(), nullptr};
  HRESULT hr = open.object->QueryInterface(IID_IDispatch, open.dispatch.put_void());
  // A success code with a null pointer also counts as no IDispatch, and is reported as
  // E_NOINTERFACE.
  if (FAILED(hr) || !open.dispatch) {
    open.dispatch = nullptr;
    if (requireDispatch) {
      Failure f;
      f.step = "QueryInterface(IDispatch) on " + command.target;
      f.code = FAILED(hr) ? hr : E_NOINTERFACE;
      f.message = "the object cannot be called late-bound";
      return f;
    }
  }
  return open;
}

void WriteLine(Environment& env, const nlohmann::ordered_json& line) {
  *env.out << JsonLine(line) << '\n';
  env.out->flush();
}
