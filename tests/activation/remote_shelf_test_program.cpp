// remote_shelf_test_program: the other processes of the remote reference tests
// (remote_activation_process_test.cpp). One shelf per server process passes object references
// between its clients, so a reference can travel to another machine and come back.
//
//   remote_shelf_test_program -RegServer     writes the class's LocalServer32 entry and ends
//   remote_shelf_test_program -Embedding     started by COM: offers the class RemoteShelf and ends
//                                            when its last object is released
//   remote_shelf_test_program take MACHINE   a client: makes a RemoteShelf object on MACHINE,
//                                            takes the reference off the shelf, calls its DISPID 1
//                                            and prints the result (an integer) on standard
//                                            output; exit code 0, or 1 with the failure on
//                                            standard error
//
// Members of a RemoteShelf object (DISPID: behaviour), all objects of a process sharing one shelf:
//   1 Put(object)   -> keeps the reference on the shelf (replacing what was there)
//   2 Take()        -> the reference on the shelf, which is then empty (fails when it is empty)
//   3 Ask(object)   -> calls DISPID 1 of object, without arguments, and answers its result
//   4 Clear()       -> empties the shelf
//
// Whatever happens, the program ends after 120 s, so a test that fails to clean up leaves
// nothing running for long.
#include <strings.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <string>

#include "platform/activation/client/activation.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/automation/bstr.h"
#include "platform/rpc/apartment.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_object_base.h"
#include "platform/com/hresult.h"
#include "platform/registry/registry.h"
#include "tests/activation/remote_shelf.h"

namespace {

using activation::protocol::DispArgs;
using activation::protocol::DispatchObject;
using activation::protocol::Fail;

constexpr int kLifetimeLimitMs = 120000;

bool IsSwitch(const char* arg, const char* name) {
  if (arg[0] != '-' && arg[0] != '/') return false;
  return ::strcasecmp(arg + 1, name) == 0;
}

std::string OwnPath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

ComPtr<IUnknown>& Shelf() {
  static ComPtr<IUnknown> shelf;
  return shelf;
}

class RemoteShelf final : public DispatchObject {
 public:
  RemoteShelf()
      : DispatchObject({{remote_shelf::kPut, "Put"},
                        {remote_shelf::kTake, "Take"},
                        {remote_shelf::kAsk, "Ask"},
                        {remote_shelf::kClear, "Clear"}}) {
    CoAddRefServerProcess();
  }

 protected:
  ~RemoteShelf() override {
    // The last object of a process that COM started ends it.
    if (CoReleaseServerProcess() == 0) {
      Shelf() = nullptr;
      QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
  }

  HRESULT Call(DISPID member, const DispArgs& args, VARIANT* result) override {
    switch (member) {
      case remote_shelf::kPut: {
        if (HRESULT hr = args.Expect(1); FAILED(hr)) return hr;
        Result<IUnknown*> object = args.Object(0);
        if (!object) return Fail(object.error());
        Shelf() = ComPtr<IUnknown>(object.value());
        return S_OK;
      }
      case remote_shelf::kTake: {
        if (HRESULT hr = args.Expect(0); FAILED(hr)) return hr;
        if (!Shelf()) return Fail(E_FAIL, "the shelf is empty");
        result->vt = VT_UNKNOWN;
        result->punkVal = Shelf().Detach();
        return S_OK;
      }
      case remote_shelf::kAsk: {
        if (HRESULT hr = args.Expect(1); FAILED(hr)) return hr;
        Result<IUnknown*> object = args.Object(0);
        if (!object) return Fail(object.error());
        ComPtr<IDispatch> target;
        if (HRESULT hr = object.value()->QueryInterface(IID_IDispatch, target.put_void()); FAILED(hr)) return hr;
        return activation::protocol::DispCall().Invoke(target.get(), 1, result);
      }
      case remote_shelf::kClear:
        if (HRESULT hr = args.Expect(0); FAILED(hr)) return hr;
        Shelf() = nullptr;
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
};

class ShelfFactory final : public ComObjectBase<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* shelf = new RemoteShelf();
    HRESULT hr = shelf->QueryInterface(riid, ppv);
    shelf->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

int Register() {
  const std::string key = "CLSID\\" + GuidToString(remote_shelf::kClsid);
  Result<Registry> registry = Registry::ForUser();
  if (!registry) return 1;
  if (!registry.value().SetValue(key, "RemoteShelf Object") ||
      !registry.value().SetValue(key + "\\LocalServer32", OwnPath())) {
    std::fputs("remote_shelf_test_program: cannot write the registry\n", stderr);
    return 1;
  }
  return 0;
}

int Serve() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return 1;
  int exitCode = 0;
  {
    auto* factory = new ShelfFactory();
    DWORD cookie = 0;
    hr = CoRegisterClassObject(remote_shelf::kClsid, factory, CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (SUCCEEDED(hr)) hr = CoResumeClassObjects();
    if (FAILED(hr)) {
      std::fprintf(stderr, "remote_shelf_test_program: registering the class object failed with %s\n",
                   HResultHex(hr).c_str());
      exitCode = 1;
    } else {
      QTimer::singleShot(kLifetimeLimitMs, [] { QCoreApplication::quit(); });
      QCoreApplication::exec();
      CoRevokeClassObject(cookie);
    }
    Shelf() = nullptr;
    factory->Release();
  }
  CoUninitialize();
  return exitCode;
}

int Take(const std::string& machine) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return 1;
  int exitCode = 1;
  {
    std::u16string name(machine.begin(), machine.end());
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI entry{&IID_IDispatch, nullptr, S_OK};
    hr = CoCreateInstanceEx(remote_shelf::kClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &entry);
    ComPtr<IDispatch> shelf = ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(entry.pItf));
    VARIANT taken;
    VariantInit(&taken);
    VARIANT answer;
    VariantInit(&answer);
    const char* step = "creating the shelf";
    if (SUCCEEDED(hr)) {
      step = "Take";
      hr = activation::protocol::DispCall().Invoke(shelf.get(), remote_shelf::kTake, &taken);
    }
    if (SUCCEEDED(hr)) {
      step = "the call through the reference";
      ComPtr<IDispatch> target;
      hr = (taken.vt == VT_UNKNOWN || taken.vt == VT_DISPATCH) && taken.punkVal
               ? taken.punkVal->QueryInterface(IID_IDispatch, target.put_void())
               : E_UNEXPECTED;
      if (SUCCEEDED(hr)) hr = activation::protocol::DispCall().Invoke(target.get(), 1, &answer);
    }
    if (SUCCEEDED(hr) && answer.vt == VT_I4) {
      std::printf("%d\n", static_cast<int>(answer.lVal));
      exitCode = 0;
    } else {
      std::fprintf(stderr, "remote_shelf_test_program: %s failed with %s %s\n", step, HResultHex(hr).c_str(),
                   activation::protocol::TakeErrorDescription().c_str());
    }
    VariantClear(&answer);
    VariantClear(&taken);
  }
  CoUninitialize();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && IsSwitch(argv[1], "RegServer")) return Register();
  if (argc == 2 && IsSwitch(argv[1], "Embedding")) return Serve();
  if (argc == 3 && std::string(argv[1]) == "take") return Take(argv[2]);
  std::fputs("usage: remote_shelf_test_program -RegServer | -Embedding | take MACHINE\n", stderr);
  return 2;
}
