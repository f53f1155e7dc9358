// vantoro_test_client: a COM client process for the servers' process tests. It activates objects
// of one class through CoCreateInstance (so the activation service starts the server when none
// runs) and does what the test asks, one command per line on standard input, one answer per line
// on standard output:
//
//   create               CoCreateInstance(clsid, CLSCTX_LOCAL_SERVER, IUnknown)  -> "ok N" | "fail HR"
//   release N            releases object N                                       -> "ok"
//   same N M             whether N and M are one object (IUnknown identity)      -> "ok same" | "ok distinct"
//   areyouthere N        ISimpleOskarn::AreYouThere on object N                 -> "ok VALUE HR"
//   dispatch N NAME|#ID  IDispatch::Invoke, the member found by name or given   -> "ok VT VALUE HR"
//   count N              IPartServer::GetAll on N, the number of rows            -> "ok ROWS"
//   use N PART QTY       IPartServer::UsePart (the first interface's own vtable) -> "ok HR"
//   latebound-use N PART QTY
//                        UsePart found by name through IDispatch and invoked     -> "ok DISPID HR"
//   receive N PART QTY   IPartServer2::ReceivePart                               -> "ok HR"
//   history N PART       IPartServer2::GetHistory, the number of movements       -> "ok ROWS" | "fail HR"
//   exit                 ends at once, releasing nothing, as a crashing client would
//
// At the end of its input it releases what it holds, uninitialises COM and exits with 0. A
// command it cannot read answers "bad ...". Usage: vantoro_test_client {CLSID}
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "contract/Oskarn_TLB.h"
#include "contract/Vantoro_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/automation/bstr.h"
#include "platform/automation/ole_variant.h"
#include "platform/rpc/apartment.h"
#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"

namespace {

void Answer(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for each line
}

std::string Hex(HRESULT hr) { return HResultHex(hr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantoro_test_client {CLSID}\n");
    return 2;
  }
  const std::optional<GUID> clsid = GuidFromString(argv[1]);
  if (!clsid) {
    std::fprintf(stderr, "vantoro_test_client: %s is no class identifier\n", argv[1]);
    return 2;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "vantoro_test_client: CoInitializeEx failed: %s\n", Hex(hr).c_str());
    return 1;
  }

  std::vector<ComPtr<IUnknown>> objects;
  auto object = [&](size_t n) -> IUnknown* { return n < objects.size() ? objects[n].get() : nullptr; };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    size_t n = 0;
    if (command == "create") {
      ComPtr<IUnknown> made;
      hr = CoCreateInstance(*clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, made.put_void());
      if (FAILED(hr)) {
        Answer("fail " + Hex(hr));
        continue;
      }
      objects.push_back(std::move(made));
      Answer("ok " + std::to_string(objects.size() - 1));
    } else if (command == "release" && (in >> n) && object(n)) {
      objects[n] = nullptr;
      Answer("ok");
    } else if (command == "same" && (in >> n) && object(n)) {
      size_t m = 0;
      if (!(in >> m) || !object(m)) {
        Answer("bad " + line);
        continue;
      }
      ComPtr<IUnknown> a, b;
      object(n)->QueryInterface(IID_IUnknown, a.put_void());
      object(m)->QueryInterface(IID_IUnknown, b.put_void());
      Answer(a.get() == b.get() ? "ok same" : "ok distinct");
    } else if (command == "areyouthere" && (in >> n) && object(n)) {
      ComPtr<ISimpleOskarn> oskarn;
      hr = object(n)->QueryInterface(IID_ISimpleOskarn, oskarn.put_void());
      VARIANT_BOOL value = 0;
      if (SUCCEEDED(hr)) hr = oskarn->AreYouThere(&value);
      Answer("ok " + std::to_string(value) + " " + Hex(hr));
    } else if (command == "dispatch" && (in >> n) && object(n)) {
      std::string member;
      in >> member;
      ComPtr<IDispatch> dispatch;
      hr = object(n)->QueryInterface(IID_IDispatch, dispatch.put_void());
      DISPID id = 0;
      if (SUCCEEDED(hr)) {
        if (!member.empty() && member[0] == '#') {
          id = std::stoi(member.substr(1));
        } else {
          std::u16string name(member.begin(), member.end());
          LPOLESTR names[] = {name.data()};
          hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        }
      }
      OleVariant result;
      if (SUCCEEDED(hr)) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, result.Put(), nullptr, nullptr);
      }
      const VARIANT& raw = result.Raw();
      Answer("ok " + std::to_string(raw.vt) + " " + std::to_string(raw.vt == VT_BOOL ? raw.boolVal : 0) + " " + Hex(hr));
    } else if (command == "count" && (in >> n) && object(n)) {
      ComPtr<IPartServer> server;
      hr = object(n)->QueryInterface(IID_IPartServer, server.put_void());
      OleVariant fields = OleVariant::CreateArray(0, 0, VT_I4);
      OleVariant rows;
      if (SUCCEEDED(hr)) {
        fields.PutElement(0, OleVariant(int32_t{0}));
        hr = server->GetAll(fields.Raw(), rows.Put());
      }
      if (FAILED(hr))
        Answer("fail " + Hex(hr));
      else
        Answer("ok " + std::to_string(rows.HighBound() - rows.LowBound() + 1));
    } else if ((command == "use" || command == "receive" || command == "latebound-use") && (in >> n) && object(n)) {
      std::string part;
      int32_t quantity = 0;
      if (!(in >> part >> quantity)) {
        Answer("bad " + line);
        continue;
      }
      BStr number(std::u16string(part.begin(), part.end()));
      if (command == "use") {
        ComPtr<IPartServer> server;
        hr = object(n)->QueryInterface(IID_IPartServer, server.put_void());
        if (SUCCEEDED(hr)) hr = server->UsePart(number.get(), quantity);
        Answer("ok " + Hex(hr));
      } else if (command == "receive") {
        ComPtr<IPartServer2> server;
        hr = object(n)->QueryInterface(IID_IPartServer2, server.put_void());
        if (SUCCEEDED(hr)) hr = server->ReceivePart(number.get(), quantity);
        Answer("ok " + Hex(hr));
      } else {
        ComPtr<IDispatch> dispatch;
        hr = object(n)->QueryInterface(IID_IDispatch, dispatch.put_void());
        DISPID id = 0;
        std::u16string name = u"UsePart";
        LPOLESTR names[] = {name.data()};
        if (SUCCEEDED(hr)) hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (SUCCEEDED(hr)) {
          OleVariant args[2] = {OleVariant(quantity), OleVariant(std::u16string_view(number.get()))};
          VARIANTARG raw[2] = {args[0].Raw(), args[1].Raw()};  // reverse order
          DISPPARAMS params{raw, nullptr, 2, 0};
          hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        }
        Answer("ok " + std::to_string(id) + " " + Hex(hr));
      }
    } else if (command == "history" && (in >> n) && object(n)) {
      std::string part;
      in >> part;
      BStr number(std::u16string(part.begin(), part.end()));
      ComPtr<IPartServer2> server;
      hr = object(n)->QueryInterface(IID_IPartServer2, server.put_void());
      OleVariant rows;
      if (SUCCEEDED(hr)) hr = server->GetHistory(number.get(), 0, rows.Put());
      if (FAILED(hr))
        Answer("fail " + Hex(hr));
      else
        Answer("ok " + std::to_string(rows.HighBound() - rows.LowBound() + 1));
    } else if (command == "exit") {
      std::fflush(nullptr);
      _exit(0);
    } else {
      Answer("bad " + line);
    }
  }
  objects.clear();
  CoUninitialize();
  return 0;
}
