#include "platform/frame/connection_points.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/automation/bstr.h"
#include "platform/com/com_object_base.h"
#include "platform/com/com_ptr.h"
#include "platform/com/exception.h"
#include "platform/frame/com_object.h"

namespace {

// A sink whose process or connection is gone. Such a sink can never answer again, so it is
// dropped instead of failing every later event of its object.
bool IsUnreachable(HRESULT hr) {
  return hr == RPC_E_DISCONNECTED || hr == RPC_S_SERVER_UNAVAILABLE_HR || hr == RPC_E_TIMEOUT;
}

// The failure an event call's result raises.
[[noreturn]] void RaiseEventFailure(HRESULT hr, EXCEPINFO& info) {
  std::string message;
  HRESULT code = hr;
  int helpContext = 0;
  if (hr == DISP_E_EXCEPTION) {
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    message = TrimTrailingStopsAndBlanks(BstrToAnsi(info.bstrDescription));
    code = info.scode;
    helpContext = static_cast<int>(info.dwHelpContext);
  }
  ClearExcepInfo(&info);
  if (message.empty()) message = OleErrorMessage(code);
  throw EOleSysError(message, code, helpContext);
}

// The connection enumerator: walks the slots that existed when it was made, reading each one when
// its turn comes. It keeps the object alive through a reference on it, and the slot list through
// its share of it.
class TEnumConnections final : public ComObjectBase<IEnumConnections> {
 public:
  TEnumConnections(IUnknown* object, std::shared_ptr<TConnectionPoint::Slots> slots, size_t end, size_t next)
      : object_(object), slots_(std::move(slots)), end_(end), next_(next) {}

  // IEnumConnections
  HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) override {
    if (pcFetched) *pcFetched = 0;
    if (cConnections == 0) return S_OK;
    if (!rgcd || (!pcFetched && cConnections != 1)) return E_POINTER;
    ULONG fetched = 0;
    while (fetched < cConnections) {
      IUnknown* sink = nullptr;
      size_t slot = 0;
      if (!NextFilled(&sink, &slot)) break;
      sink->AddRef();
      rgcd[fetched].pUnk = sink;
      rgcd[fetched].dwCookie = static_cast<DWORD>(slot + 1);
      ++fetched;
    }
    if (pcFetched) *pcFetched = fetched;
    return fetched == cConnections ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG cConnections) override {
    ULONG skipped = 0;
    IUnknown* sink = nullptr;
    size_t slot = 0;
    while (skipped < cConnections && NextFilled(&sink, &slot)) ++skipped;
    return skipped == cConnections ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnections** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) TEnumConnections(object_.get(), slots_, end_, next_);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~TEnumConnections() override = default;

  // Advances to the next filled slot below end_.
  bool NextFilled(IUnknown** sink, size_t* slot) {
    while (next_ < end_) {
      size_t index = next_++;
      if (index < slots_->size() && (*slots_)[index]) {
        *sink = (*slots_)[index];
        *slot = index;
        return true;
      }
    }
    return false;
  }

  ComPtr<IUnknown> object_;
  std::shared_ptr<TConnectionPoint::Slots> slots_;
  size_t end_;
  size_t next_;
};

// The connection-point enumerator over the container's points. Points are never removed while
// the container lives, so a list of references taken when it is made is exact.
class TEnumConnectionPoints final : public ComObjectBase<IEnumConnectionPoints> {
 public:
  TEnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>> points, size_t next)
      : points_(std::move(points)), next_(next) {}

  // IEnumConnectionPoints
  HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) override {
    if (pcFetched) *pcFetched = 0;
    if (cConnections == 0) return S_OK;
    if (!ppCP || (!pcFetched && cConnections != 1)) return E_POINTER;
    ULONG fetched = 0;
    while (fetched < cConnections && next_ < points_.size()) {
      ppCP[fetched] = points_[next_++].get();
      ppCP[fetched]->AddRef();
      ++fetched;
    }
    if (pcFetched) *pcFetched = fetched;
    return fetched == cConnections ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG cConnections) override {
    size_t left = points_.size() - next_;
    if (cConnections > left) {
      next_ = points_.size();
      return S_FALSE;
    }
    next_ += cConnections;
    return S_OK;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnectionPoints** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) TEnumConnectionPoints(points_, next_);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~TEnumConnectionPoints() override = default;

  std::vector<ComPtr<IConnectionPoint>> points_;
  size_t next_;
};

}  // namespace

// --- TConnectionPoint ---

TConnectionPoint::TConnectionPoint(TConnectionPoints& container, const IID& iid, TConnectionKind kind,
                                   TConnectEvent onConnect)
    : container_(container),
      iid_(iid),
      kind_(kind),
      onConnect_(std::move(onConnect)),
      slots_(std::make_shared<Slots>()) {}

TConnectionPoint::~TConnectionPoint() {
  // Each slot is emptied before its sink is released, so a sink that calls back while it goes
  // finds a consistent list.
  for (size_t i = 0; i < slots_->size(); ++i) {
    if (IUnknown* sink = std::exchange((*slots_)[i], nullptr)) sink->Release();
  }
}

size_t TConnectionPoint::SinkCount() const {
  size_t count = 0;
  for (IUnknown* sink : *slots_)
    if (sink) ++count;
  return count;
}

HRESULT TConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TConnectionPoint::AddRef() { return container_.Controller().ObjAddRef(); }

ULONG TConnectionPoint::Release() { return container_.Controller().ObjRelease(); }

HRESULT TConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

HRESULT TConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  *ppCPC = &container_;
  container_.AddRef();
  return S_OK;
}

bool TConnectionPoint::Full() const { return kind_ == TConnectionKind::ckSingle && SinkCount() > 0; }

HRESULT TConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  if (!pUnkSink) return E_POINTER;
  if (Full()) return CONNECT_E_ADVISELIMIT;
  // The sink must answer the interface the point serves; the answer itself is not kept.
  {
    ComPtr<IUnknown> events;
    HRESULT hr = pUnkSink->QueryInterface(iid_, events.put_void());
    if (FAILED(hr)) return hr;
    if (!events) return E_NOINTERFACE;
  }
  if (onConnect_) {
    HRESULT hr = E_UNEXPECTED;
    try {
      hr = onConnect_(pUnkSink, true);
    } catch (...) {
    }
    if (FAILED(hr)) return hr;
  }
  // The slot is chosen only now: the calls above may have let other calls (and other Advises)
  // run on this thread.
  if (Full()) {
    if (onConnect_) {
      try {
        onConnect_(pUnkSink, false);
      } catch (...) {
      }
    }
    return CONNECT_E_ADVISELIMIT;
  }
  Slots& slots = *slots_;
  size_t index = std::find(slots.begin(), slots.end(), nullptr) - slots.begin();
  pUnkSink->AddRef();
  if (index == slots.size())
    slots.push_back(pUnkSink);
  else
    slots[index] = pUnkSink;
  *pdwCookie = static_cast<DWORD>(index + 1);
  return S_OK;
}

HRESULT TConnectionPoint::Unadvise(DWORD dwCookie) {
  Slots& slots = *slots_;
  if (dwCookie == 0 || dwCookie > slots.size() || !slots[dwCookie - 1]) return CONNECT_E_NOCONNECTION;
  IUnknown* sink = std::exchange(slots[dwCookie - 1], nullptr);
  if (onConnect_) {
    try {
      onConnect_(sink, false);
    } catch (...) {
    }
  }
  sink->Release();
  return S_OK;
}

HRESULT TConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = new (std::nothrow) TEnumConnections(container_.Controller().GetUnknown(), slots_, slots_->size(), 0);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

// --- TConnectionPoints ---

TConnectionPoints::TConnectionPoints(TComObject& object) : object_(object) { object_.connectionPoints_ = this; }

TConnectionPoints::~TConnectionPoints() {
  points_.clear();
  if (object_.connectionPoints_ == this) object_.connectionPoints_ = nullptr;
}

TConnectionPoint* TConnectionPoints::CreateConnectionPoint(const IID& iid, TConnectionKind kind,
                                                           TConnectEvent onConnect) {
  points_.push_back(std::unique_ptr<TConnectionPoint>(new TConnectionPoint(*this, iid, kind, std::move(onConnect))));
  return points_.back().get();
}

TConnectionPoint* TConnectionPoints::Find(const IID& iid) const {
  for (const auto& point : points_)
    if (point->ConnectionIID() == iid) return point.get();
  return nullptr;
}

HRESULT TConnectionPoints::QueryInterface(REFIID riid, void** ppv) { return object_.ObjQueryInterface(riid, ppv); }

ULONG TConnectionPoints::AddRef() { return object_.ObjAddRef(); }

ULONG TConnectionPoints::Release() { return object_.ObjRelease(); }

HRESULT TConnectionPoints::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::vector<ComPtr<IConnectionPoint>> points;
  points.reserve(points_.size());
  for (const auto& point : points_) points.emplace_back(point.get());
  *ppEnum = new (std::nothrow) TEnumConnectionPoints(std::move(points), 0);
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT TConnectionPoints::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = Find(riid);
  if (!*ppCP) return CONNECT_E_NOCONNECTION;
  (*ppCP)->AddRef();
  return S_OK;
}

void TConnectionPoints::Broadcast(const IID& iid, DISPID dispid, std::initializer_list<const VARIANT*> args) {
  TConnectionPoint* point = Find(iid);
  if (!point) throw EOleSysError(OleErrorMessage(CONNECT_E_NOCONNECTION), CONNECT_E_NOCONNECTION);
  ComPtr<IEnumConnections> connections;
  point->EnumConnections(connections.put());  // not examined: an empty reference ends the broadcast
  if (!connections) return;

  std::vector<VARIANT> slots(args.size());
  size_t k = args.size();
  for (const VARIANT* arg : args) slots[--k] = *arg;
  DISPPARAMS params{slots.data(), nullptr, static_cast<UINT>(slots.size()), 0};

  // The point stays valid while the container lives, and the container lives as long as the
  // object the enumerator holds; a sink's call may unadvise others, which the enumerator skips.
  for (;;) {
    CONNECTDATA connection{nullptr, 0};
    if (connections->Next(1, &connection, nullptr) != S_OK) break;
    ComPtr<IUnknown> sink = ComPtr<IUnknown>::Attach(connection.pUnk);
    if (!sink) continue;
    ComPtr<IDispatch> events;
    HRESULT hr = sink->QueryInterface(iid, events.put_void());
    if (IsUnreachable(hr)) {
      point->Unadvise(connection.dwCookie);
      continue;
    }
    if (FAILED(hr) || !events) throw Exception("Interface not supported");
    EXCEPINFO info{};
    hr = events->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &info, nullptr);
    if (IsUnreachable(hr)) {
      ClearExcepInfo(&info);
      point->Unadvise(connection.dwCookie);
      continue;
    }
    if (FAILED(hr)) RaiseEventFailure(hr, info);
    ClearExcepInfo(&info);
  }
}
