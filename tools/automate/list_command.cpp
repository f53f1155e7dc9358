/*
 * Walks the CLSID keys of the user's registry and writes one JSON line per class. Each line
 * combines registry text with two live answers: whether a server offers the class and whether an
 * object of it is running. A class whose server question fails still gets its line, and the walk
 * goes on, but the final status becomes kExitFailure.
 */
#include "tools/automate/list_command.h"

#include <optional>

#include "platform/registry/registry.h"

namespace {

// A failed read and a missing value both come back as nullopt, so one unreadable entry doesn't end
// the listing.
std::optional<std::string> Value(const Registry& registry, const std::string& key) {
  Result<std::optional<std::string>> value = registry.QueryValue(key);
  if (!value) return std::nullopt;
  return value.value();
}

nlohmann::ordered_json TextOrNull(const std::optional<std::string>& text) {
  return text && !text->empty() ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

int RunListCommand(Environment& env) {
  Result<Registry> registry = Registry::ForUser();
  // A failure to open the registry is carried over into classes, so the single check below covers
  // opening and enumerating.
  Result<std::vector<std::string>> classes = registry ? registry.value().EnumKeys("CLSID") : Result<std::vector<std::string>>(registry.error());
  if (!classes) {
    // A registry without classes lists nothing; one that cannot be read is a failure.
    if (classes.error().code == REGDB_E_KEYMISSING) return kExitOk;
    Failure f;
    f.step = "read the registry";
    f.code = classes.error().code;
    f.message = classes.error().message;
    PrintFailure(*env.err, f);
    return kExitFailure;
  }
  int status = kExitOk;
  for (const std::string& name : classes.value()) {
    const std::optional<GUID> clsid = GuidFromString(name);
    // Subkeys of CLSID that are not class identifiers are passed over without a line.
    if (!clsid) continue;
    const std::string key = "CLSID\\" + name;
    std::optional<std::string> progId = Value(registry.value(), key + "\\ProgID");
    nlohmann::ordered_json line{{"progid", TextOrNull(progId)}, {"clsid", GuidToString(*clsid)},
                                {"name", TextOrNull(Value(registry.value(), key))},
                                {"server", TextOrNull(Value(registry.value(), key + "\\LocalServer32"))}};
    // Without a ProgID the identifier text stands in as the target's text, which failure messages
    // quote. The empty last member is the machine, which keeps the request on this computer.
    Target target{progId ? *progId : GuidToString(*clsid), *clsid, progId ? *progId : "", {}};
    Outcome<bool> served = env.served(target);
    if (!served) {
      line["served"] = nullptr;
      line["error"] = FailureToJson(served.failure());
      status = kExitFailure;
    } else {
      line["served"] = served.value();
    }
    // A running object needs a running server; asking only then keeps list from starting the
    // activation service, and the reference it takes is released at once.
    bool running = false;
    if (served && served.value()) running = env.obtain(target, ConnectMode::kRunningInstance).ok();
    line["running"] = running;
    WriteLine(env, line);
  }
  return status;
}
