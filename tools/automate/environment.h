// What automate's commands work with: where they write, where a session reads, and how the target
// is resolved and the object obtained. The program uses the real streams, the registry and COM
// activation; tests give their own streams and objects.
#pragma once

#include <functional>
#include <iostream>
#include <string_view>

#include "platform/automation/dispatch.h"
#include "tools/automate/command_line.h"
#include "tools/automate/object_source.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a call or a step of COM failed
inline constexpr int kExitUsage = 2;    // bad command line or bad argument JSON

struct Environment {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  int input = 0;  // the descriptor a session reads its calls from
  std::function<Outcome<Target>(std::string_view)> resolve = ResolveTarget;
  std::function<Outcome<ComPtr<IUnknown>>(const Target&, ConnectMode)> obtain = ObtainObject;
  std::function<Outcome<bool>(const Target&)> served = IsTargetServed;
  // Whether watch and session turn SIGINT and SIGTERM into a clean stop.
  bool catchSignals = true;
};

// The object a command works on.
struct OpenObject {
  Target target;
  ComPtr<IUnknown> object;
  ComPtr<IDispatch> dispatch;  // null when the object has no IDispatch (and the command needs none)
};

// Resolves the target and obtains the object; requireDispatch makes a missing IDispatch a failure.
Outcome<OpenObject> Open(const CommandLine& command, Environment& env, bool requireDispatch);

// Writes one JSON line to out and flushes, so a reader of a pipe sees each line as it happens.
void WriteLine(Environment& env, const nlohmann::ordered_json& line);
