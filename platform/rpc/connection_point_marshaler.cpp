// IConnectionPointContainer, IConnectionPoint, IEnumConnections and IEnumConnectionPoints across
// apartments: what a client needs to advise a sink on a remote object, and the server to walk
// its sinks.
#include <vector>

#include "platform/com/connection_point.h"
#include "platform/rpc/internal/proxy_base.h"
#include "platform/rpc/internal/standard_marshalers.h"

namespace rpc {

namespace {

// Each connection takes two values of a list (reference and cookie), so one Next carries at
// most this many; the proxy asks again for the rest.
constexpr ULONG kMaxConnectionsPerNext = 127;
// A point takes one value of the list where a connection takes two, so about twice as many fit.
// The proxy splits by this limit and Serve refuses anything above it, so both must go on using the
// same constant.
constexpr ULONG kMaxPointsPerNext = 255;

template <class I>
HRESULT CallForObject(ProxyManager* manager, uint16_t method, REFIID wanted, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  OutgoingCall call(manager, I::iid, method);
  HRESULT hr = call.Invoke();
  if (FAILED(hr)) return hr;
  RPC_READ_RESULT(hr, call.results().Object(wanted, ppv));
  return hr;
}

// Server half of CallForObject. It takes over the reference that the served method put in p:
// written on success, released in either case. The write has to come first, since p may be the
// last reference. A null p with a success code is still written, so the proxy finds a value to
// read.
template <class I, class T>
HRESULT ServeObject(HRESULT hr, T* p, REFIID iid, ValueWriter& out) {
  if (SUCCEEDED(hr)) out.Object(p, iid);
  if (p) p->Release();
  return hr;
}

class ContainerProxy final : public ProxyBase<IConnectionPointContainer> {
 public:
  using ProxyBase::ProxyBase;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    // Method numbers count vtable slots, and IUnknown fills 0 to 2, so the first method of an
    // interface is 3. Serve must use the same numbers.
    return CallForObject<IConnectionPointContainer>(manager_, 3, IEnumConnectionPoints::iid,
                                                    reinterpret_cast<void**>(ppEnum));
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    OutgoingCall call(manager_, IConnectionPointContainer::iid, 4);
    // The interface id has to travel with the call, which is why CallForObject, with its empty
    // argument list, does not serve here.
    call.args().Guid(riid);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    RPC_READ_RESULT(hr, call.results().Object(IConnectionPoint::iid, reinterpret_cast<void**>(ppCP)));
    return hr;
  }

  // Runs in the object's apartment. The arguments are read and Finish has succeeded before the
  // object is touched, so a malformed call has no effect on it.
  static HRESULT Serve(IConnectionPointContainer* itf, uint16_t method, ValueReader& in, ValueWriter& out) {
    HRESULT hr;
    if (method == 3) {
      if (FAILED(hr = in.Finish())) return hr;
      IEnumConnectionPoints* e = nullptr;
      hr = itf->EnumConnectionPoints(&e);
      return ServeObject<IConnectionPointContainer>(hr, e, IEnumConnectionPoints::iid, out);
    }
    if (method == 4) {
      GUID riid;
      if (FAILED(hr = in.Guid(&riid)) || FAILED(hr = in.Finish())) return hr;
      IConnectionPoint* cp = nullptr;
      hr = itf->FindConnectionPoint(riid, &cp);
      return ServeObject<IConnectionPointContainer>(hr, cp, IConnectionPoint::iid, out);
    }
    return RPC_E_INVALID_DATA;
  }
};

class PointProxy final : public ProxyBase<IConnectionPoint> {
 public:
  using ProxyBase::ProxyBase;

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* pIID) override {
    if (!pIID) return E_POINTER;
    OutgoingCall call(manager_, IConnectionPoint::iid, 3);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    RPC_READ_RESULT(hr, call.results().Guid(pIID));
    return hr;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    return CallForObject<IConnectionPoint>(manager_, 4, IConnectionPointContainer::iid,
                                           reinterpret_cast<void**>(ppCPC));
  }
  // The sink travels as plain IUnknown; a connection point that needs its event interface has to
  // query for it. The cookie is zeroed first, so a failed call does not leave an old value that
  // could be passed to Unadvise.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    OutgoingCall call(manager_, IConnectionPoint::iid, 5);
    call.args().Object(sink, IID_IUnknown);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    RPC_READ_RESULT(hr, call.results().UI4(cookie));
    return hr;
  }
  HRESULT Unadvise(DWORD cookie) override {
    OutgoingCall call(manager_, IConnectionPoint::iid, 6);
    call.args().UI4(cookie);
    // There are no results to read, so the HRESULT of the call is the whole answer, including a
    // refusal such as CONNECT_E_NOCONNECTION.
    return call.Invoke();
  }
  HRESULT EnumConnections(IEnumConnections** ppEnum) override {
    return CallForObject<IConnectionPoint>(manager_, 7, IEnumConnections::iid, reinterpret_cast<void**>(ppEnum));
  }

  static HRESULT Serve(IConnectionPoint* itf, uint16_t method, ValueReader& in, ValueWriter& out) {
    HRESULT hr;
    switch (method) {
      case 3: {
        if (FAILED(hr = in.Finish())) return hr;
        IID iid = GUID_NULL;
        hr = itf->GetConnectionInterface(&iid);
        if (SUCCEEDED(hr)) out.Guid(iid);
        return hr;
      }
      case 4: {
        if (FAILED(hr = in.Finish())) return hr;
        IConnectionPointContainer* c = nullptr;
        hr = itf->GetConnectionPointContainer(&c);
        return ServeObject<IConnectionPoint>(hr, c, IConnectionPointContainer::iid, out);
      }
      case 5: {
        IUnknown* sink = nullptr;
        if (FAILED(hr = in.Object(IID_IUnknown, reinterpret_cast<void**>(&sink)))) return hr;
        // By now the sink has been read and its reference belongs to this function, so this early
        // return must release it too.
        if (FAILED(hr = in.Finish())) {
          if (sink) sink->Release();
          return hr;
        }
        DWORD cookie = 0;
        hr = itf->Advise(sink, &cookie);
        // Advise takes its own reference if it keeps the sink. The one that came with the call is
        // given back whether Advise succeeded or not.
        if (sink) sink->Release();
        if (SUCCEEDED(hr)) out.UI4(cookie);
        return hr;
      }
      case 6: {
        uint32_t cookie = 0;
        if (FAILED(hr = in.UI4(&cookie)) || FAILED(hr = in.Finish())) return hr;
        return itf->Unadvise(cookie);
      }
      case 7: {
        if (FAILED(hr = in.Finish())) return hr;
        IEnumConnections* e = nullptr;
        hr = itf->EnumConnections(&e);
        return ServeObject<IConnectionPoint>(hr, e, IEnumConnections::iid, out);
      }
      default:
        return RPC_E_INVALID_DATA;
    }
  }
};

// Skip, Reset and Clone are alike for both enumerators.
template <class I>
class EnumProxyBase : public ProxyBase<I> {
 public:
  using ProxyBase<I>::ProxyBase;
  // The base class depends on I, so manager_ is found only through this->.
  HRESULT Skip(ULONG n) override {
    OutgoingCall call(this->manager_, I::iid, 4);
    call.args().UI4(n);
    return call.Invoke();
  }
  HRESULT Reset() override {
    OutgoingCall call(this->manager_, I::iid, 5);
    return call.Invoke();
  }
  HRESULT Clone(I** ppEnum) override {
    return CallForObject<I>(this->manager_, 6, I::iid, reinterpret_cast<void**>(ppEnum));
  }

  // Handles methods 4 to 6. The derived Serve functions take 3, Next, themselves because its
  // element type differs, and pass every other number here, so unknown numbers are refused in this
  // switch.
  static HRESULT ServeCommon(I* itf, uint16_t method, ValueReader& in, ValueWriter& out) {
    HRESULT hr;
    switch (method) {
      case 4: {
        uint32_t n = 0;
        if (FAILED(hr = in.UI4(&n)) || FAILED(hr = in.Finish())) return hr;
        return itf->Skip(n);
      }
      case 5:
        if (FAILED(hr = in.Finish())) return hr;
        return itf->Reset();
      case 6: {
        if (FAILED(hr = in.Finish())) return hr;
        I* clone = nullptr;
        hr = itf->Clone(&clone);
        return ServeObject<I>(hr, clone, I::iid, out);
      }
      default:
        return RPC_E_INVALID_DATA;
    }
  }
};

class EnumConnectionsProxy final : public EnumProxyBase<IEnumConnections> {
 public:
  using EnumProxyBase::EnumProxyBase;

  // IEnumConnections
  HRESULT Next(ULONG count, CONNECTDATA* rgcd, ULONG* fetched) override {
    // As COM has it, fetched may be null only when one element is asked for: then S_OK or S_FALSE
    // alone tells whether it came.
    if (!rgcd || (!fetched && count != 1)) return E_POINTER;
    ULONG done = 0;
    HRESULT hr = S_OK;
    // Splits a large request into batches: a count of 300 asks for 127, 127 and 46. A short batch
    // or a code other than S_OK means the enumerator has run out, so no further call is made. A
    // count of 0 makes no call and returns S_OK.
    while (done < count) {
      ULONG ask = count - done < kMaxConnectionsPerNext ? count - done : kMaxConnectionsPerNext;
      ULONG got = 0;
      hr = NextBatch(ask, rgcd + done, &got);
      if (FAILED(hr)) break;
      done += got;
      if (hr != S_OK || got < ask) break;
    }
    // Set on failure as well: entries of earlier complete batches stay in rgcd with their
    // references and are counted here.
    if (fetched) *fetched = done;
    if (FAILED(hr)) return hr;
    return done == count ? S_OK : S_FALSE;
  }

  static HRESULT Serve(IEnumConnections* itf, uint16_t method, ValueReader& in, ValueWriter& out) {
    if (method != 3) return ServeCommon(itf, method, in, out);
    uint32_t count = 0;
    HRESULT hr;
    if (FAILED(hr = in.UI4(&count)) || FAILED(hr = in.Finish())) return hr;
    // The count comes from the peer and sizes the vector below. The proxy's loop does not send 0
    // and caps each batch at the limit.
    if (count == 0 || count > kMaxConnectionsPerNext) return E_INVALIDARG;
    std::vector<CONNECTDATA> data(count, CONNECTDATA{nullptr, 0});
    ULONG fetched = 0;
    hr = itf->Next(count, data.data(), &fetched);
    // Keeps both loops below inside data, whatever number the enumerator reported.
    if (fetched > count) fetched = count;
    if (SUCCEEDED(hr)) {
      out.UI4(fetched);
      for (ULONG i = 0; i < fetched; ++i) {
        out.Object(data[i].pUnk, IID_IUnknown);
        out.UI4(data[i].dwCookie);
      }
    }
    // Next handed over a reference with each entry. They are released after the writing above, and
    // also when hr is a failure and nothing was written.
    for (ULONG i = 0; i < fetched; ++i)
      if (data[i].pUnk) data[i].pUnk->Release();
    return hr;
  }

 private:
  // Reads one batch, all or nothing: *got is set after the last entry has been read, and a failure
  // releases the entries already stored. Next can therefore add *got to its total without cleaning
  // up.
  HRESULT NextBatch(ULONG ask, CONNECTDATA* rgcd, ULONG* got) {
    OutgoingCall call(manager_, IEnumConnections::iid, 3);
    call.args().UI4(ask);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    uint32_t n = 0;
    RPC_READ_RESULT(hr, call.results().UI4(&n));
    // A larger number would write past the part of the caller's array that this batch may fill.
    if (n > ask) return RPC_E_INVALID_DATA;
    for (uint32_t i = 0; i < n; ++i) {
      // Cleared before reading, so the cleanup below can test the pointer of the entry that
      // failed.
      rgcd[i] = CONNECTDATA{nullptr, 0};
      HRESULT rhr = call.results().Object(IID_IUnknown, reinterpret_cast<void**>(&rgcd[i].pUnk));
      uint32_t cookie = 0;
      if (SUCCEEDED(rhr)) rhr = call.results().UI4(&cookie);
      if (FAILED(rhr)) {
        // Runs up to and including i, because entry i already holds a reference when its pointer
        // was read but its cookie was not.
        for (uint32_t k = 0; k <= i; ++k)
          if (rgcd[k].pUnk) rgcd[k].pUnk->Release(), rgcd[k].pUnk = nullptr;
        return rhr;
      }
      rgcd[i].dwCookie = cookie;
    }
    *got = n;
    return hr;
  }
};

class EnumPointsProxy final : public EnumProxyBase<IEnumConnectionPoints> {
 public:
  using EnumProxyBase::EnumProxyBase;

  // IEnumConnectionPoints
  HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) override {
    // Same contract and batching as for connections, but done advances with each pointer read. If
    // the third pointer of a batch cannot be read, the first two stay with the caller and are
    // counted in *fetched.
    if (!points || (!fetched && count != 1)) return E_POINTER;
    ULONG done = 0;
    HRESULT hr = S_OK;
    while (done < count) {
      ULONG ask = count - done < kMaxPointsPerNext ? count - done : kMaxPointsPerNext;
      OutgoingCall call(manager_, IEnumConnectionPoints::iid, 3);
      call.args().UI4(ask);
      hr = call.Invoke();
      if (FAILED(hr)) break;
      uint32_t n = 0;
      HRESULT rhr = call.results().UI4(&n);
      if (SUCCEEDED(rhr) && n > ask) rhr = RPC_E_INVALID_DATA;
      for (uint32_t i = 0; SUCCEEDED(rhr) && i < n; ++i) {
        // The slot is cleared before the read, and done moves on only after success, so a failed
        // slot is not counted.
        points[done] = nullptr;
        rhr = call.results().Object(IConnectionPoint::iid, reinterpret_cast<void**>(&points[done]));
        if (SUCCEEDED(rhr)) ++done;
      }
      if (FAILED(rhr)) {
        hr = rhr;
        break;
      }
      if (hr != S_OK || n < ask) break;
    }
    if (fetched) *fetched = done;
    if (FAILED(hr)) return hr;
    return done == count ? S_OK : S_FALSE;
  }

  // Follows the Serve of the connections enumerator with one value per element: limit the count,
  // clamp what was fetched, write, then release the references Next gave out.
  static HRESULT Serve(IEnumConnectionPoints* itf, uint16_t method, ValueReader& in, ValueWriter& out) {
    if (method != 3) return ServeCommon(itf, method, in, out);
    uint32_t count = 0;
    HRESULT hr;
    if (FAILED(hr = in.UI4(&count)) || FAILED(hr = in.Finish())) return hr;
    if (count == 0 || count > kMaxPointsPerNext) return E_INVALIDARG;
    std::vector<IConnectionPoint*> points(count, nullptr);
    ULONG fetched = 0;
    hr = itf->Next(count, points.data(), &fetched);
    if (fetched > count) fetched = count;
    if (SUCCEEDED(hr)) {
      out.UI4(fetched);
      for (ULONG i = 0; i < fetched; ++i) out.Object(points[i], IConnectionPoint::iid);
    }
    for (ULONG i = 0; i < fetched; ++i)
      if (points[i]) points[i]->Release();
    return hr;
  }
};

}  // namespace

// Each of these functions pairs an interface with the class that holds both of its halves, the
// proxy methods and the static Serve.
MarshalerPtr MakeConnectionPointContainerMarshaler() {
  return std::make_shared<HandWrittenMarshaler<IConnectionPointContainer, ContainerProxy>>();
}
MarshalerPtr MakeConnectionPointMarshaler() {
  return std::make_shared<HandWrittenMarshaler<IConnectionPoint, PointProxy>>();
}
MarshalerPtr MakeEnumConnectionsMarshaler() {
  return std::make_shared<HandWrittenMarshaler<IEnumConnections, EnumConnectionsProxy>>();
}
MarshalerPtr MakeEnumConnectionPointsMarshaler() {
  return std::make_shared<HandWrittenMarshaler<IEnumConnectionPoints, EnumPointsProxy>>();
}

}  // namespace rpc
