// A client of the soak test: one part server object, reached as a site's clients reach it, and
// one of three jobs. Every answer is one line on standard output.
//
//   soak_client work OBJECT CALLS SEED FIRST COUNT
//                                        CALLS calls, nine in ten UsePart(part, 1) on a part
//                                        drawn with SEED from the COUNT parts from table row
//                                        FIRST on, the rest GetPart; then
//                                        "result calls=N ok=N refused=N timeouts=N failures=N",
//                                        "used PART COUNT" per part it took stock from, and
//                                        "latency US US ..." (every call's time in microseconds)
//   soak_client sink OBJECT STOPFILE EVENTFILE
//                                        advises a sink on the object and prints "ready"; every
//                                        OnModify is written to EVENTFILE as "event PART ONHAND"
//                                        as it comes,
//                                        and every fourth one calls GetPart back from inside the
//                                        event; once STOPFILE exists it unadvises and prints
//                                        "end EVENTS CALLBACK-FAILURES" (to standard output)
//   soak_client keep OBJECT ONHAND STOPFILE
//                                        sets every part's on hand to ONHAND, prints
//                                        "part NUMBER ONHAND" per part and "ready", holds the
//                                        object until STOPFILE exists, then prints the parts
//                                        again and "end"
//
// OBJECT: "running" (GetActiveObject, else CoCreateInstance), "new" (CoCreateInstance) or
// "machine:NAME" (CoCreateInstanceEx on that machine).
#include <QCoreApplication>
#include <QTimer>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "contract/Vantoro_TLB.h"
#include "platform/automation/ole_variant.h"
#include "platform/activation/client/activation.h"
#include "platform/com/com_ptr.h"
#include "platform/com/connection_point.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/rpc/apartment.h"
#include "tools/automate/event_sink.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Fail(const std::string& why, HRESULT hr) {
  std::fprintf(stderr, "soak_client: %s: %s\n", why.c_str(), HResultHex(hr).c_str());
  return 2;
}

HRESULT Connect(const std::string& kind, ComPtr<IPartServer>* server) {
  ComPtr<IUnknown> unknown;
  HRESULT hr = E_INVALIDARG;
  if (kind == "running") {
    hr = GetActiveObject(CLSID_PartServer, nullptr, unknown.put());
    if (FAILED(hr))
      hr = CoCreateInstance(CLSID_PartServer, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                            unknown.put_void());
  } else if (kind == "new") {
    hr = CoCreateInstance(CLSID_PartServer, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                          unknown.put_void());
  } else if (kind.rfind("machine:", 0) == 0) {
    std::u16string name(kind.begin() + 8, kind.end());
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI entry{&IID_IUnknown, nullptr, S_OK};
    hr = CoCreateInstanceEx(CLSID_PartServer, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &entry);
    unknown = ComPtr<IUnknown>::Attach(entry.pItf);
  }
  if (FAILED(hr)) return hr;
  return unknown->QueryInterface(IID_IPartServer, server->put_void());
}

OleVariant Fields(std::initializer_list<int32_t> numbers) {
  OleVariant fields = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
  LONG i = 0;
  for (int32_t n : numbers) fields.PutElement(i++, OleVariant(n));
  return fields;
}

// Part number and on hand of every part, in table order.
HRESULT ReadTable(IPartServer* server, std::vector<std::pair<std::string, int32_t>>* parts) {
  OleVariant rows;
  HRESULT hr = server->GetAll(Fields({fnPartNumber, fnOnHand}).Raw(), rows.Put());
  if (FAILED(hr)) return hr;
  parts->clear();
  for (LONG i = rows.LowBound(); i <= rows.HighBound(); ++i) {
    OleVariant row = rows.GetElement(i);
    parts->emplace_back(row.GetElement(row.LowBound()).AsString(), row.GetElement(row.LowBound() + 1).AsInteger());
  }
  return S_OK;
}

// Runs the event loop until path exists.
void WaitForFile(const std::string& path) {
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (::access(path.c_str(), F_OK) == 0) QCoreApplication::exit(0);
  });
  look.start(100);
  QCoreApplication::exec();
}

int Keep(IPartServer* server, int32_t onHand, const std::string& stopFile) {
  std::vector<std::pair<std::string, int32_t>> parts;
  if (HRESULT hr = ReadTable(server, &parts); FAILED(hr)) return Fail("GetAll", hr);
  OleVariant fields = Fields({fnOnHand});
  OleVariant values = OleVariant::CreateArray(0, 0, VT_VARIANT);
  values.PutElement(0, OleVariant(onHand));
  for (auto& [number, ignored] : parts) {
    OleVariant key(number);
    if (HRESULT hr = server->ModifyPart(key.Raw().bstrVal, fields.Raw(), values.Raw()); FAILED(hr))
      return Fail("ModifyPart", hr);
  }
  if (HRESULT hr = ReadTable(server, &parts); FAILED(hr)) return Fail("GetAll", hr);
  for (auto& [number, value] : parts) Say("part " + number + " " + std::to_string(value));
  Say("ready");
  WaitForFile(stopFile);
  if (HRESULT hr = ReadTable(server, &parts); FAILED(hr)) return Fail("GetAll", hr);
  for (auto& [number, value] : parts) Say("part " + number + " " + std::to_string(value));
  Say("end");
  return 0;
}

int Work(IPartServer* server, int calls, unsigned seed, size_t first, size_t count) {
  std::vector<std::pair<std::string, int32_t>> parts;
  if (HRESULT hr = ReadTable(server, &parts); FAILED(hr)) return Fail("GetAll", hr);
  if (first >= parts.size()) return Fail("no parts", E_FAIL);
  parts = std::vector(parts.begin() + first, parts.begin() + std::min(parts.size(), first + count));
  std::mt19937 random(seed);
  std::map<std::string, int> used;
  std::vector<long> latencies;
  int ok = 0, refused = 0, timeouts = 0, failures = 0;
  OleVariant readFields = Fields({fnPartNumber, fnOnHand});
  for (int i = 0; i < calls; ++i) {
    const std::string& number = parts[random() % parts.size()].first;
    OleVariant key(number);
    const bool use = random() % 10 != 0;
    auto begin = std::chrono::steady_clock::now();
    HRESULT hr;
    if (use) {
      hr = server->UsePart(key.Raw().bstrVal, 1);
    } else {
      OleVariant value;
      hr = server->GetPart(key.Raw().bstrVal, readFields.Raw(), value.Put());
    }
    latencies.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count()));
    if (SUCCEEDED(hr)) {
      ++ok;
      if (use) ++used[number];
    } else if (hr == RPC_E_TIMEOUT) {
      ++timeouts;
    } else if (((static_cast<uint32_t>(hr) >> 16) & 0x1FFF) != 1 && hr != CO_E_OBJNOTCONNECTED) {
      ++refused;  // the store's refusal (stock too low): no change
    } else {
      ++failures;
      std::fprintf(stderr, "soak_client: call %d failed: %s\n", i, HResultHex(hr).c_str());
    }
  }
  Say("result calls=" + std::to_string(calls) + " ok=" + std::to_string(ok) + " refused=" + std::to_string(refused) +
      " timeouts=" + std::to_string(timeouts) + " failures=" + std::to_string(failures));
  for (auto& [number, count] : used) Say("used " + number + " " + std::to_string(count));
  std::string line = "latency";
  for (long us : latencies) line += " " + std::to_string(us);
  Say(line);
  return 0;
}

int Sink(IPartServer* server, const std::string& stopFile, const std::string& eventFile) {
  FILE* log = std::fopen(eventFile.c_str(), "w");
  if (!log) return Fail("cannot write " + eventFile, E_FAIL);
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = server->QueryInterface(IConnectionPointContainer::iid, container.put_void());
  if (FAILED(hr)) return Fail("IConnectionPointContainer", hr);
  ComPtr<IConnectionPoint> point;
  if (hr = container->FindConnectionPoint(DIID_IPartServerEvents, point.put()); FAILED(hr))
    return Fail("FindConnectionPoint", hr);
  int events = 0;
  int callbackFailures = 0;
  OleVariant readFields = Fields({fnOnHand});
  ComPtr<EventSink> sink = EventSink::Create(DIID_IPartServerEvents, nullptr, [&](const Event& e) {
    if (e.dispid != 3 || e.args.size() != 3) return;
    const std::string number = e.args[0].AsString();
    const OleVariant& fields = e.args[1];
    const OleVariant& values = e.args[2];
    for (LONG i = fields.LowBound(); i <= fields.HighBound(); ++i)
      if (fields.GetElement(i).AsInteger() == fnOnHand)
        std::fprintf(log, "event %s %d\n", number.c_str(), values.GetElement(i).AsInteger());
    // A grid reads the server back from inside the event: a call of the broadcast's own chain.
    if (++events % 4 == 0) {
      OleVariant key(number);
      OleVariant value;
      if (FAILED(server->GetPart(key.Raw().bstrVal, readFields.Raw(), value.Put()))) ++callbackFailures;
    }
  });
  DWORD cookie = 0;
  if (hr = point->Advise(sink->Unknown(), &cookie); FAILED(hr)) return Fail("Advise", hr);
  Say("ready");
  // Events arrive through the event loop meanwhile.
  WaitForFile(stopFile);
  point->Unadvise(cookie);
  sink->Detach();
  std::fclose(log);
  Say("end " + std::to_string(events) + " " + std::to_string(callbackFailures));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: soak_client work|sink|keep OBJECT ...\n");
    return 2;
  }
  if (HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(hr)) return Fail("CoInitializeEx", hr);
  int status;
  {
    ComPtr<IPartServer> server;
    HRESULT hr = Connect(argv[2], &server);
    const std::string job = argv[1];
    if (FAILED(hr))
      status = Fail(std::string("connect ") + argv[2], hr);
    else if (job == "work" && argc == 7)
      status = Work(server.get(), std::stoi(argv[3]), static_cast<unsigned>(std::stoul(argv[4])),
                    std::stoul(argv[5]), std::stoul(argv[6]));
    else if (job == "sink" && argc == 5)
      status = Sink(server.get(), argv[3], argv[4]);
    else if (job == "keep" && argc == 5)
      status = Keep(server.get(), static_cast<int32_t>(std::stol(argv[3])), argv[4]);
    else
      status = Fail("unknown job " + job, E_INVALIDARG);
  }
  CoUninitialize();
  return status;
}
