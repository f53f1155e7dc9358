// The other process of the channel's process tests and benchmarks. Each mode prints what the
// test needs on standard output, one item per line, then "ready", and runs its apartment until
// standard input closes (or the process is killed). (The peer over the real contract is
// tests/platform/rpc/contract_peer.cpp.)
//
//   rpc_test_peer serve                 exports a TestObject, a CalcObject and a TestHub:
//                                       prints "object <ref>", "calc <ref>", "hub <ref>"
//   rpc_test_peer sink <hub-ref> <name> advises a sink on the hub; on each event the sink
//                                       calls the hub's Record("<name>:<value>") back
//   rpc_test_peer quietsink <hub-ref>  advises a sink on the hub that answers each event at once,
//                                       calling nothing back: "cookie <n>"
//   rpc_test_peer hold <ref>            unmarshals the reference and keeps it
//   rpc_test_peer relay                 exports a relay (a TestSink answering): "relay <ref>".
//                                       1 SetPartner(obj) keeps obj; 2 Cross(barrier) calls
//                                       barrier member 1 with 1, then the partner's Touch(barrier)
//                                       and answers what it answered; 3 Touch(x) answers "ok"
#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/testing/calc_object.h"
#include "platform/rpc/testing/peer_main.h"
#include "platform/rpc/testing/test_hub.h"
#include "platform/rpc/testing/test_objects.h"

using namespace rpc::testing;

namespace {

template <class T>
ComPtr<T> Unmarshal(const char* text, REFIID iid) {
  std::vector<uint8_t> bytes;
  ComPtr<T> result;
  if (!MarshalledReferenceFromText(text, &bytes)) return result;
  HRESULT hr = CoUnmarshalInterface(bytes, iid, result.put_void());
  if (FAILED(hr)) std::fprintf(stderr, "unmarshal failed: %s\n", HResultHex(hr).c_str());
  return result;
}

int Fail(const char* why) {
  std::fprintf(stderr, "rpc_test_peer: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return Fail("no mode");
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Fail("CoInitializeEx failed");
  CoRegisterMarshalTypeLib(CalcTypeLib());
  std::string mode = argv[1];
  ComPtr<IUnknown> keep[3];
  ComPtr<TestSink> sink;
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  if (mode == "serve") {
    ComPtr<IDispatch> object = TestObject::Create();
    ComPtr<ICalc> calc = CalcObject::Create();
    ComPtr<IDispatch> hub = TestHub::Create();
    std::printf("object %s\ncalc %s\nhub %s\n", MarshalToText(object.get(), IID_IDispatch).c_str(),
                MarshalToText(calc.get(), ICalc::iid).c_str(), MarshalToText(hub.get(), IID_IDispatch).c_str());
    keep[0] = object;
    keep[1] = calc;
    keep[2] = hub;
  } else if (mode == "sink" && argc == 4) {
    ComPtr<IDispatch> hub = Unmarshal<IDispatch>(argv[2], IID_IDispatch);
    if (!hub) return Fail("no hub");
    ComPtr<IConnectionPointContainer> container = hub.As<IConnectionPointContainer>();
    if (!container || FAILED(container->FindConnectionPoint(IID_ITestEvents, point.put()))) return Fail("no point");
    sink = TestSink::Create();
    sink->eventIid = IID_ITestEvents;
    std::string name = argv[3];
    IDispatch* rawHub = hub.get();
    sink->onInvoke = [rawHub, name](const TestSink::Call& call) {
      OleVariant text(name + ":" + call.args[0].AsString());
      VARIANT arg = text.Raw();
      DISPPARAMS p{&arg, nullptr, 1, 0};
      rawHub->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
      return OleVariant();
    };
    if (HRESULT hr = point->Advise(static_cast<IDispatch*>(sink.get()), &cookie); FAILED(hr)) {
      std::fprintf(stderr, "Advise: %s\n", HResultHex(hr).c_str());
      return Fail("advise failed");
    }
    std::printf("cookie %u\n", cookie);
    keep[0] = hub;
  } else if (mode == "quietsink" && argc == 3) {
    ComPtr<IDispatch> hub = Unmarshal<IDispatch>(argv[2], IID_IDispatch);
    if (!hub) return Fail("no hub");
    ComPtr<IConnectionPointContainer> container = hub.As<IConnectionPointContainer>();
    if (!container || FAILED(container->FindConnectionPoint(IID_ITestEvents, point.put()))) return Fail("no point");
    sink = TestSink::Create();
    sink->eventIid = IID_ITestEvents;
    TestSink* rawSink = sink.get();
    // Only the latest events are kept: a benchmark sends hundreds of thousands.
    sink->onInvoke = [rawSink](const TestSink::Call&) {
      if (rawSink->calls.size() > 1024) rawSink->calls.clear();
      return OleVariant();
    };
    if (HRESULT hr = point->Advise(static_cast<IDispatch*>(sink.get()), &cookie); FAILED(hr)) return Fail("advise failed");
    std::printf("cookie %u\n", cookie);
    keep[0] = hub;
  } else if (mode == "relay") {
    sink = TestSink::Create();
    auto partner = std::make_shared<ComPtr<IDispatch>>();
    auto invoke = [](const OleVariant& target, DISPID member, const OleVariant& arg, OleVariant* out) {
      if (target.Type() != VT_DISPATCH || !target.Raw().pdispVal) return E_POINTER;
      VARIANT a = arg.Raw();
      DISPPARAMS p{&a, nullptr, 1, 0};
      return target.Raw().pdispVal->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &p, out->Put(), nullptr, nullptr);
    };
    sink->onInvoke = [partner, invoke](const TestSink::Call& call) -> OleVariant {
      if (call.args.empty()) return OleVariant("no arguments");
      OleVariant out;
      if (call.member == 1) {
        if (call.args[0].Type() == VT_DISPATCH) *partner = ComPtr<IDispatch>(call.args[0].Raw().pdispVal);
        return OleVariant("ok");
      }
      if (call.member == 2) {
        if (HRESULT hr = invoke(call.args[0], 1, OleVariant(int32_t{1}), &out); FAILED(hr)) return OleVariant(HResultHex(hr));
        VARIANT self;
        VariantInit(&self);
        self.vt = VT_DISPATCH;
        self.pdispVal = partner->get();
        if (HRESULT hr = invoke(OleVariant(self), 3, call.args[0], &out); FAILED(hr)) return OleVariant(HResultHex(hr));
        return out;
      }
      return OleVariant("ok");
    };
    std::printf("relay %s\n", MarshalToText(static_cast<IDispatch*>(sink.get()), IID_IDispatch).c_str());
  } else if (mode == "hold" && argc == 3) {
    keep[0] = Unmarshal<IUnknown>(argv[2], IID_IUnknown);
    if (!keep[0]) return Fail("nothing to hold");
  } else {
    return Fail("unknown mode");
  }
  ServeUntilInputCloses(app);
  if (point && cookie) point->Unadvise(cookie);
  if (sink) sink->onInvoke = nullptr;
  if (sink) sink->calls.clear();
  point = nullptr;
  sink = nullptr;
  for (auto& k : keep) k = nullptr;
  CoUninitialize();
  return 0;
}
