/*
 * Turns the text of a target into a class identifier and obtains an object of that class, or asks
 * whether it is served. Resolution comes first, since the other functions work from the clsid it
 * fills in. Failures name their step and carry an HRESULT, so the caller can print them without
 * knowing which COM call was made.
 */
#include "tools/automate/object_source.h"

#include "platform/activation/client/class_served.h"
#include "platform/automation/bstr.h"
#include "platform/activation/client/activation.h"
#include "platform/automation/error_info.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/registry/prog_id.h"

Outcome<Target> ResolveTarget(std::string_view text) {
  Target target;
  target.text = std::string(text);
  if (!text.empty() && text.front() == '{') {
    std::optional<GUID> clsid = GuidFromString(text);
    if (!clsid) {
      Failure f;
      f.step = "resolve " + target.text;
      f.code = CO_E_CLASSSTRING;
      f.message = "not a class identifier of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
      return f;
    }
    target.clsid = *clsid;
    // The ProgID is a bonus here: a class without one still resolves, with progId left empty.
    if (Result<std::string> progId = ProgIdFromClsid(target.clsid)) target.progId = progId.value();
    return target;
  }
  Result<CLSID> clsid = ClsidFromProgId(text);
  if (!clsid) {
    Failure f;
    f.step = "resolve " + target.text;
    f.code = clsid.error().code;
    f.message = clsid.error().message.empty() ? "the ProgID is not registered" : clsid.error().message;
    return f;
  }
  target.clsid = clsid.value();
  target.progId = target.text;
  return target;
}

namespace {

Outcome<ComPtr<IUnknown>> Create(const Target& target) {
  ComPtr<IUnknown> object;
  Failure f;
  f.step = "create " + target.text;
  // Clears error information left on this thread by an earlier call, so that what is taken after a
  // failure belongs to this activation.
  SetErrorInfo(0, nullptr);
  HRESULT hr = CoCreateInstance(target.clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                object.put_void());
  // The activation's own account: a server that failed its start is named with its log there.
  if (FAILED(hr)) TakeThreadErrorInfo(&f);
  // A success code with a null object counts as a failure too, reported as E_POINTER.
  if (FAILED(hr) || !object) {
    f.code = FAILED(hr) ? hr : E_POINTER;
    return f;
  }
  return object;
}

Outcome<ComPtr<IUnknown>> CreateOnMachine(const Target& target) {
  Failure f;
  f.step = "create " + target.text + " on " + target.machine;
  // COSERVERINFO takes a pointer to mutable wide text, so the name lives in a local that outlasts
  // the call.
  std::u16string name = Utf8ToWide(target.machine);
  COSERVERINFO server{0, name.data(), nullptr, 0};
  MULTI_QI entry{&IID_IUnknown, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(target.clsid, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &entry);
  // Ownership is taken before the codes are looked at, so no return path can leak the reference.
  ComPtr<IUnknown> object = ComPtr<IUnknown>::Attach(entry.pItf);
  // The call as a whole and the one requested interface have separate results; the interface's
  // failure replaces an overall success.
  if (SUCCEEDED(hr) && FAILED(entry.hr)) hr = entry.hr;
  if (FAILED(hr) || !object) {
    f.code = FAILED(hr) ? hr : E_POINTER;
    return f;
  }
  return object;
}

}  // namespace

Outcome<ComPtr<IUnknown>> ObtainObject(const Target& target, ConnectMode mode) {
  if (!target.machine.empty()) return CreateOnMachine(target);
  if (mode != ConnectMode::kNewInstance) {
    ComPtr<IUnknown> running;
    HRESULT hr = GetActiveObject(target.clsid, nullptr, running.put());
    // For kRunningOrNew, a lookup that fails or yields null falls through to Create.
    if (SUCCEEDED(hr) && running) return running;
    if (mode == ConnectMode::kRunningInstance) {
      Failure f;
      f.step = "attach to " + target.text;
      f.code = FAILED(hr) ? hr : E_POINTER;
      f.message = "Unable to retrieve a pointer to a running object registered with OLE for " + target.progId + "/" +
                  GuidToString(target.clsid);
      return f;
    }
  }
  return Create(target);
}

Outcome<bool> IsTargetServed(const Target& target) {
  Failure f;
  f.step = "ask whether " + target.text + " is served";
  SetErrorInfo(0, nullptr);
  HRESULT hr = IsClassServed(target.clsid);
  // S_OK means served and S_FALSE not served. Any other success code is no answer and is reported
  // as E_UNEXPECTED.
  if (hr == S_OK || hr == S_FALSE) return hr == S_OK;
  TakeThreadErrorInfo(&f);
  f.code = FAILED(hr) ? hr : E_UNEXPECTED;
  return f;
}
