/*
 * A connectable object that keeps sinks in numbered slots and passes a value on to them one at a
 * time. Advise and Unadvise on its connection point fill and empty the hub's slots; a broadcast
 * asks that same point for an enumerator and calls what it yields. Hub and point share one
 * reference count, so a reference to either keeps both alive. Enumerators hold references of their
 * own and may outlive the call that made them.
 */
#include "platform/rpc/testing/test_hub.h"

#include "platform/automation/ole_variant.h"
#include "platform/com/com_object_base.h"

namespace rpc::testing {

namespace {
int g_hubs = 0;

// Both enumerators are made with one reference, which their maker hands out.
class ConnectionsEnum final : public ComObjectBase<IEnumConnections> {
 public:
  explicit ConnectionsEnum(std::vector<CONNECTDATA> items) : items_(std::move(items)) {
    // The items come in as borrowed pointers; the reference taken here is the one the destructor
    // releases, and it keeps a sink alive even after an Unadvise.
    for (auto& c : items_) c.pUnk->AddRef();
  }
  HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
    ULONG n = 0;
    // Each item handed out carries a reference the caller must release. With three items, Next(2)
    // gives two and S_OK, then one and S_FALSE.
    while (n < count && next_ < items_.size()) {
      out[n] = items_[next_++];
      out[n].pUnk->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG n) override {
    next_ += n;
    return next_ <= items_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnections** out) override {
    *out = new ConnectionsEnum(items_);
    return S_OK;
  }

 private:
  ~ConnectionsEnum() override {
    for (auto& c : items_) c.pUnk->Release();
  }
  std::vector<CONNECTDATA> items_;
  size_t next_ = 0;
};

class PointsEnum final : public ComObjectBase<IEnumConnectionPoints> {
 public:
  explicit PointsEnum(IConnectionPoint* point) : point_(point) {}
  HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
    ULONG n = 0;
    if (count > 0 && !done_) {
      out[0] = point_.get();
      out[0]->AddRef();
      done_ = true;
      n = 1;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG n) override {
    if (n > 0) done_ = true;
    return S_OK;
  }
  HRESULT Reset() override {
    done_ = false;
    return S_OK;
  }
  HRESULT Clone(IEnumConnectionPoints** out) override {
    auto* copy = new PointsEnum(point_.get());
    copy->done_ = done_;
    *out = copy;
    return S_OK;
  }

 private:
  ~PointsEnum() override = default;
  ComPtr<IConnectionPoint> point_;
  bool done_ = false;
};

}  // namespace

// Not a ComObjectBase: its count is the hub's.
class TestHub::Point final : public IConnectionPoint {
 public:
  explicit Point(TestHub* hub) : hub_(hub) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IConnectionPoint::iid) {
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The point lives inside its hub and shares its count.
  ULONG AddRef() override { return hub_->AddRef(); }
  ULONG Release() override { return hub_->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override {
    *iid = IID_ITestEvents;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
    *out = hub_;
    hub_->AddRef();
    return S_OK;
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    ComPtr<IUnknown> events;
    // The query only proves that the sink answers the event interface; what is stored is the
    // pointer passed in, and the broadcast queries again.
    if (!sink || FAILED(sink->QueryInterface(IID_ITestEvents, events.put_void()))) return E_NOINTERFACE;
    // The lowest empty slot is reused before the list grows. With cookies 1, 2 and 3 taken,
    // Unadvise(2) empties slot 1, and the next Advise gets cookie 2 and its place in the broadcast
    // order.
    for (size_t i = 0; i < hub_->sinks.size(); ++i) {
      if (!hub_->sinks[i]) {
        hub_->sinks[i] = ComPtr<IUnknown>(sink);
        *cookie = static_cast<DWORD>(i + 1);
        return S_OK;
      }
    }
    hub_->sinks.emplace_back(sink);
    *cookie = static_cast<DWORD>(hub_->sinks.size());
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    if (cookie == 0 || cookie > hub_->sinks.size() || !hub_->sinks[cookie - 1]) return CONNECT_E_NOCONNECTION;
    // The slot is emptied, not erased: erasing would shift later sinks and make their cookies
    // wrong.
    hub_->sinks[cookie - 1] = nullptr;
    return S_OK;
  }
  HRESULT EnumConnections(IEnumConnections** out) override {
    std::vector<CONNECTDATA> items;
    for (size_t i = 0; i < hub_->sinks.size(); ++i)
      if (hub_->sinks[i]) items.push_back(CONNECTDATA{hub_->sinks[i].get(), static_cast<DWORD>(i + 1)});
    *out = new ConnectionsEnum(std::move(items));
    return S_OK;
  }

 private:
  TestHub* hub_;
};

TestHub::TestHub() : point_(new Point(this)) { ++g_hubs; }
TestHub::~TestHub() {
  delete point_;
  --g_hubs;
}
int TestHub::LiveCount() { return g_hubs; }
ComPtr<IDispatch> TestHub::Create() { return ComPtr<IDispatch>::Attach(new TestHub()); }

HRESULT TestHub::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  *ppEnum = new PointsEnum(point_);
  return S_OK;
}

HRESULT TestHub::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  *out = nullptr;
  if (riid != IID_ITestEvents) return CONNECT_E_NOCONNECTION;
  *out = point_;
  point_->AddRef();
  return S_OK;
}

HRESULT TestHub::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) {
  ComPtr<IDispatch> self(this);
  switch (member) {
    case 1: {
      if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      // The sinks of the moment, in cookie order, each call complete before the next.
      ComPtr<IConnectionPoint> cp;
      FindConnectionPoint(IID_ITestEvents, cp.put());
      ComPtr<IEnumConnections> e;
      cp->EnumConnections(e.put());
      CONNECTDATA data;
      ULONG fetched = 0;
      // The enumerator holds a snapshot, so sinks that come or go during the calls don't change
      // this round. Asking for one at a time makes S_OK mean that data was filled.
      while (e->Next(1, &data, &fetched) == S_OK) {
        // Attach takes over the reference Next added, so it is released on each way out of the
        // loop body.
        ComPtr<IUnknown> sink = ComPtr<IUnknown>::Attach(data.pUnk);
        ComPtr<IDispatch> events;
        HRESULT hr = sink->QueryInterface(IID_ITestEvents, events.put_void());
        if (FAILED(hr)) return hr;
        // A shallow copy: the caller still owns any string or object in it, so it must not be
        // cleared here.
        VARIANT arg = params->rgvarg[0];
        DISPPARAMS p{&arg, nullptr, 1, 0};
        hr = events->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
        // The first failure ends the broadcast; later sinks are not called.
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    case 2:
      if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      log.push_back(OleVariant(params->rgvarg[0]).AsString());
      return S_OK;
    case 3: {
      std::string joined;
      for (size_t i = 0; i < log.size(); ++i) joined += (i ? ";" : "") + log[i];
      if (result) *result = OleVariant(joined).Detach();
      return S_OK;
    }
    case 4: {
      int32_t n = 0;
      // Emptied slots stay in the vector, so its size could count too many.
      for (auto& s : sinks)
        if (s) ++n;
      if (result) *result = OleVariant(n).Detach();
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace rpc::testing
