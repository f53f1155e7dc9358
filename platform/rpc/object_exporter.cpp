#include "platform/rpc/object_exporter.h"

#include <QString>
#include <QTimer>
#include <cstring>
#include <iterator>

#include "platform/automation/error_info.h"
#include "platform/automation/safe_array.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/internal/marshaler_registry.h"
#include "platform/rpc/internal/outgoing_call.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/socket_directory.h"
#include "platform/rpc/unix_socket_transport.h"
#include "platform/rpc/internal/value_codec.h"

namespace rpc {

namespace {

std::string SocketName(const GUID& id) {
  std::string text = GuidToString(id);
  return text.substr(1, text.size() - 2) + ".sock";
}

ObjectExporter::RemoteConnector& RemoteConnectorSlot() {
  static ObjectExporter::RemoteConnector connector;
  return connector;
}

std::string& ThisMachineSlot() {
  static std::string name;
  return name;
}

// Machine names ignore letter case.
bool SameMachine(const std::string& a, const std::string& b) {
  return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
             .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())), Qt::CaseInsensitive) == 0;
}

}  // namespace

void ObjectExporter::SetRemoteConnector(RemoteConnector connector, std::string thisMachine) {
  RemoteConnectorSlot() = std::move(connector);
  ThisMachineSlot() = std::move(thisMachine);
}

std::string ObjectExporter::LocalEndpointOf(const GUID& apartmentId) {
  Result<std::string> dir = PrivateSocketDirectory();
  if (!dir) return {};
  return dir.value() + "/" + SocketName(apartmentId);
}

std::string ObjectExporter::EndpointForPeer(const ObjectRef& ref, const std::string& machine) const {
  if (machine.empty()) return ref.endpoint;
  std::string endpointMachine, route;
  if (SplitRemoteEndpoint(ref.endpoint, &endpointMachine, &route)) {
    // An apartment of the receiving machine goes home without a machine name: the receiver may
    // call itself otherwise than this side calls it.
    if (SameMachine(endpointMachine, machine) && route == ApartmentRoute(ref.apartmentId))
      return ApartmentRoute(ref.apartmentId);
    return ref.endpoint;
  }
  // A socket path means nothing on another machine; the machine's name lets a process of this
  // machine that gets the reference back know it for one of its own machine.
  if (ref.endpoint.empty() || ThisMachineSlot().empty()) return ref.endpoint;
  return RemoteApartmentEndpoint(ThisMachineSlot(), ref.apartmentId);
}

std::string ObjectExporter::EndpointFromPeer(const ObjectRef& ref, const std::string& machine) const {
  // A route names an apartment of this machine; anything else from a local peer stands as it is.
  // (The route's text is made only for an endpoint that can be one: this runs for every reference.)
  const bool mayBeRoute = ref.endpoint.rfind("apartment:", 0) == 0;
  if (mayBeRoute && ref.endpoint == ApartmentRoute(ref.apartmentId)) return LocalEndpointOf(ref.apartmentId);
  if (machine.empty()) return ref.endpoint;
  std::string endpointMachine, route;
  if (SplitRemoteEndpoint(ref.endpoint, &endpointMachine, &route) && route == ApartmentRoute(ref.apartmentId) &&
      !ThisMachineSlot().empty() && SameMachine(endpointMachine, ThisMachineSlot()))
    return LocalEndpointOf(ref.apartmentId);
  // Anything else that comes from another machine is reached through that machine's entry point,
  // which decides whether it relays there: this side never opens a link to a third machine
  // because a peer said so.
  return RemoteApartmentEndpoint(machine, ref.apartmentId);
}

namespace {
// Every exporter of the thread (the apartment's, and the activation service's remote apartment
// beside it): a call waiting on one connection serves incoming calls on all of them.
std::vector<const ObjectExporter*>& LiveExporters() {
  static std::vector<const ObjectExporter*> live;
  return live;
}
}  // namespace

ObjectExporter::ObjectExporter(Listening listening, GUID id) : id_(id), listening_(listening) {
  LiveExporters().push_back(this);
}

ObjectExporter::~ObjectExporter() {
  std::erase(LiveExporters(), this);
  held_.clear();
  std::vector<std::shared_ptr<Connection>> open = connections_;
  for (auto& c : open) c->Close(S_OK, "the apartment ends");
  connections_.clear();
  std::vector<HandOver> holds = std::move(handOvers_);
  handOvers_.clear();
  holds.clear();
  // Release the exported objects one by one: their destructors may still look at the table.
  while (!byId_.empty()) Remove(byId_.begin()->second.get());
  listener_.reset();
}

Result<void> ObjectExporter::Listen() {
  if (listener_) return {};
  Result<std::string> dir = PrivateSocketDirectory();
  if (!dir) return dir.error();
  std::string path = dir.value() + "/" + SocketName(id_);
  auto listener = UnixSocketListener::Listen(path, [this](std::unique_ptr<Transport> t) { Attach(std::move(t)); });
  if (!listener) return listener.error();
  listener_ = std::move(listener.value());
  endpoint_ = path;
  return {};
}

std::shared_ptr<Connection> ObjectExporter::Attach(std::unique_ptr<Transport> transport, GUID expectedPeer) {
  auto c = std::make_shared<Connection>(this, std::move(transport), expectedPeer);
  connections_.push_back(c);
  c->Start();
  return c;
}

Result<std::shared_ptr<Connection>> ObjectExporter::ConnectionTo(const GUID& apartmentId, const std::string& endpoint) {
  for (auto& c : connections_)
    if (c->IsOpen() && c->peerId() == apartmentId) return c;
  if (endpoint.empty()) return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "the apartment has no endpoint");
  std::string machine, route;
  if (SplitRemoteEndpoint(endpoint, &machine, &route)) {
    if (!RemoteConnectorSlot()) return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "remote apartments are not reachable");
    // The connector waits on the event loop, during which this exporter may have gained a
    // connection to the same apartment; a second one is harmless.
    std::shared_ptr<bool> alive = alive_;
    auto transport = RemoteConnectorSlot()(machine, route);
    if (!*alive) return MakeError(RPC_E_DISCONNECTED, "the apartment ended");
    if (!transport) return transport.error();
    std::shared_ptr<Connection> c = Attach(std::move(transport.value()), apartmentId);
    c->SetRemoteMachine(machine);
    return c;
  }
  auto transport = UnixSocketTransport::Connect(endpoint);
  if (!transport) return transport.error();
  return Attach(std::move(transport.value()), apartmentId);
}

void ObjectExporter::OnConnectionClosed(Connection* c) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == c) {
      connections_.erase(it);
      break;
    }
  }
  // The receiver has taken its own references by now, or never will.
  ReleaseHandOvers([c](const HandOver& h) { return h.connection == c; });
}

void ObjectExporter::CollectWaitSources(const Connection* own, WaitSources* out) const {
  for (const ObjectExporter* exporter : LiveExporters()) {
    if (exporter->listener_) out->descriptors.push_back({exporter->listener_->descriptor(), false, true});
    for (const std::shared_ptr<Connection>& c : exporter->connections_) {
      if (c.get() == own || !c->IsOpen() || !c->transport()) continue;
      const int fd = c->transport()->PollDescriptor();
      if (fd < 0) {
        out->opaque = true;
        return;
      }
      out->descriptors.push_back({fd, c->transport()->WantsWrite()});
      if (c->transport()->HasPendingInput()) out->pending = true;
    }
  }
}

template <typename Pred>
void ObjectExporter::ReleaseHandOvers(Pred pred) {
  std::vector<HandOver> released;
  for (auto it = handOvers_.begin(); it != handOvers_.end();) {
    if (pred(*it)) {
      released.push_back(std::move(*it));
      it = handOvers_.erase(it);
    } else {
      ++it;
    }
  }
  // A proxy's release sends a RELEASE, which must find the table consistent.
  released.clear();
}

void ObjectExporter::HoldHandOver(const Connection* c, ComPtr<IUnknown> proxy) {
  const uint64_t id = nextHandOverId_++;
  handOvers_.push_back(HandOver{id, c, std::move(proxy)});
  if (handOverHold_ == HandOverHold::kUntilConnectionCloses) return;
  ReleaseHandOverLater(id, callTimeoutMs_);
}

void ObjectExporter::HoldUntilReplySent(const Connection* c, ComPtr<IUnknown> proxy) {
  const uint64_t id = nextHandOverId_++;
  handOvers_.push_back(HandOver{id, c, std::move(proxy)});
  // A reply is sent in the same turn of the event loop as its results are written.
  ReleaseHandOverLater(id, 0);
}

void ObjectExporter::ReleaseHandOverLater(uint64_t id, int ms) {
  if (ms == 0) CallWait::NoteDeferredWork();
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(ms, [this, alive, id] {
    if (alive.expired()) return;
    ReleaseHandOvers([id](const HandOver& h) { return h.id == id; });
  });
}

uint64_t ObjectExporter::NewObjectId() {
  // Unguessable, not merely unique: any peer may send RemAddRef for an id, and the id is all that
  // a reference handed on to a third apartment carries. Among 2^64 values an id of an export
  // gone is not drawn again in practice; one of a live export or a well-known one never is.
  for (;;) {
    if (idPoolLeft_ == 0) {
      KernelRandomBytes(idPool_, sizeof idPool_);
      idPoolLeft_ = std::size(idPool_);
    }
    uint64_t id = idPool_[--idPoolLeft_];
    if (id > kLastWellKnownObjectId && byId_.find(id) == byId_.end()) return id;
  }
}

Result<StubManager*> ObjectExporter::Export(IUnknown* object) { return ExportAt(object, 0); }

Result<ObjectRef> ObjectExporter::PublishWellKnown(IUnknown* object, REFIID iid, uint64_t id) {
  if (id == 0 || id > kLastWellKnownObjectId) return MakeError(E_INVALIDARG, "not a well-known object id");
  if (FindExport(id) || FindExportOf(object)) return MakeError(E_UNEXPECTED, "the object or its id is exported already");
  Result<StubManager*> stub = ExportAt(object, id);
  if (!stub) return stub.error();
  stub.value()->AddHold();
  StubManager* same = nullptr;
  Result<ObjectRef> ref = RefFor(object, iid, &same);
  if (!ref) {
    stub.value()->DropHold();
    ReleaseIfUnused(stub.value());
  }
  return ref;
}

Result<StubManager*> ObjectExporter::ExportAt(IUnknown* object, uint64_t fixedId) {
  if (!object) return MakeError(E_POINTER, "no object");
  ComPtr<IUnknown> identity;
  if (FAILED(object->QueryInterface(IID_IUnknown, identity.put_void())) || !identity)
    return MakeError(E_NOINTERFACE, "the object has no identity");
  auto it = byIdentity_.find(identity.get());
  if (it != byIdentity_.end()) return it->second;
  if (listening_ == Listening::kOnFirstExport && !listener_) (void)Listen();
  uint64_t id = fixedId != 0 ? fixedId : NewObjectId();
  auto stub = std::make_unique<StubManager>(id, identity);
  StubManager* raw = stub.get();
  byIdentity_[identity.get()] = raw;
  byId_[id] = std::move(stub);
  return raw;
}

uint64_t ObjectExporter::NewChainId() {
  for (;;) {
    if (idPoolLeft_ == 0) {
      KernelRandomBytes(idPool_, sizeof idPool_);
      idPoolLeft_ = std::size(idPool_);
    }
    if (uint64_t id = idPool_[--idPoolLeft_]; id != 0) return id;
  }
}

uint64_t ObjectExporter::ChainForOutgoingCall(bool* startsChain) {
  *startsChain = serving_.empty();
  return serving_.empty() ? NewChainId() : serving_.back();
}

void ObjectExporter::Hold(std::shared_ptr<Connection> c, Frame frame) {
  held_.push_back(HeldCall{std::move(c), std::move(frame)});
}

void ObjectExporter::DropHeldOf(const Connection* c) {
  std::erase_if(held_, [c](const HeldCall& h) { return h.connection.get() == c; });
}

void ObjectExporter::BeginServing(uint64_t chain) { serving_.push_back(chain ? chain : NewChainId()); }

void ObjectExporter::EndServing() {
  if (!serving_.empty()) serving_.pop_back();
  if (!serving_.empty() || held_.empty() || servingHeld_ || heldPosted_) return;
  // From the event loop: the frames that arrived behind the call just answered are handled
  // first, in their order, and the held calls do not run inside that connection's handler.
  heldPosted_ = true;
  CallWait::NoteDeferredWork();
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(0, [this, alive] {
    if (alive.expired()) return;
    heldPosted_ = false;
    ServeHeldCalls();
  });
}

void ObjectExporter::ServeHeldCalls() {
  // Each held call is served to its end before the next: calls held meanwhile queue behind.
  // The end of each one comes back here through EndServing; the loop below goes on instead.
  if (servingHeld_ || !serving_.empty()) return;
  servingHeld_ = true;
  std::weak_ptr<bool> alive = alive_;
  while (serving_.empty() && !held_.empty()) {
    HeldCall next = std::move(held_.front());
    held_.pop_front();
    next.connection->ServeHeldCall(next.frame);
    if (alive.expired()) return;
  }
  servingHeld_ = false;
}

StubManager* ObjectExporter::FindExport(uint64_t objectId) {
  auto it = byId_.find(objectId);
  return it == byId_.end() ? nullptr : it->second.get();
}

StubManager* ObjectExporter::FindExportOf(IUnknown* object) {
  if (!object) return nullptr;
  ComPtr<IUnknown> identity;
  if (FAILED(object->QueryInterface(IID_IUnknown, identity.put_void()))) return nullptr;
  auto it = byIdentity_.find(identity.get());
  return it == byIdentity_.end() ? nullptr : it->second;
}

Result<ObjectRef> ObjectExporter::RefFor(IUnknown* object, REFIID iid, StubManager** stubOut) {
  Result<StubManager*> stub = Export(object);
  if (!stub) return stub.error();
  Result<const ExportedInterface*> itf = stub.value()->Interface(iid);
  if (!itf) {
    ReleaseIfUnused(stub.value());
    return itf.error();
  }
  ObjectRef ref;
  ref.apartmentId = id_;
  ref.endpoint = endpoint_;
  ref.objectId = stub.value()->id();
  ref.iid = iid;
  ref.dispatchOnly = itf.value()->marshaler->typeInfo() == nullptr && FindStandardMarshaler(iid) == nullptr;
  ref.libId = itf.value()->libId;
  ref.libMajor = itf.value()->libMajor;
  ref.libMinor = itf.value()->libMinor;
  *stubOut = stub.value();
  hadExternal_ = true;
  return ref;
}

void ObjectExporter::Remove(StubManager* stub) {
  auto it = byId_.find(stub->id());
  if (it == byId_.end()) return;
  std::unique_ptr<StubManager> owned = std::move(it->second);
  byId_.erase(it);
  byIdentity_.erase(owned->identity());
  // The object is released last, after the table no longer names it.
  owned.reset();
}

void ObjectExporter::ReleaseIfUnused(StubManager* stub) {
  if (!stub || !stub->Unused()) return;
  Remove(stub);
  CheckNoExternalReferences();
}

void ObjectExporter::DropRefs(Connection* c, uint64_t objectId, uint32_t count) {
  StubManager* stub = FindExport(objectId);
  // An object already disconnected: its references went with it.
  if (!stub) return;
  stub->DropRefs(c, count);
  ReleaseIfUnused(stub);
}

void ObjectExporter::DropAllRefs(Connection* c) {
  std::vector<uint64_t> ids;
  for (auto& [id, stub] : byId_)
    if (stub->DropAllRefs(c) > 0) ids.push_back(id);
  for (uint64_t id : ids) {
    StubManager* stub = FindExport(id);
    if (stub && stub->Unused()) Remove(stub);
  }
  CheckNoExternalReferences();
}

uint64_t ObjectExporter::ExternalReferences() const {
  uint64_t total = 0;
  for (const auto& [id, stub] : byId_) total += stub->TotalRefs() + stub->holds();
  return total;
}

void ObjectExporter::CheckNoExternalReferences() {
  if (!hadExternal_ || ExternalReferences() != 0) return;
  hadExternal_ = false;
  if (!noExternalHook_) return;
  // Told from the event loop, so the hook never runs inside a release in progress.
  std::weak_ptr<bool> alive = alive_;
  CallWait::NoteDeferredWork();
  QTimer::singleShot(0, [this, alive, hook = noExternalHook_] {
    if (!alive.expired() && ExternalReferences() == 0) hook();
  });
}

HRESULT ObjectExporter::ServeCall(Connection* c, const CallHeader& h, ValueReader& in, ValueWriter& out) {
  SetErrorInfo(0, nullptr);
  StubManager* stub = FindExport(h.objectId);
  if (!stub) return CO_E_OBJNOTCONNECTED;
  if (h.iid == IID_IUnknown) {
    if (h.method == kMethodRemAddRef) {
      uint32_t n = 0;
      if (HRESULT hr = in.UI4(&n); FAILED(hr)) return hr;
      if (HRESULT hr = in.Finish(); FAILED(hr)) return hr;
      if (n == 0 || n > 65536) return E_INVALIDARG;
      stub->AddRefs(c, n);
      hadExternal_ = true;
      return S_OK;
    }
    if (stub->RefsOf(c) == 0) return CO_E_OBJNOTCONNECTED;
    if (h.method == kMethodRemQueryInterface) {
      GUID iid;
      if (HRESULT hr = in.Guid(&iid); FAILED(hr)) return hr;
      if (HRESULT hr = in.Finish(); FAILED(hr)) return hr;
      Result<const ExportedInterface*> itf = stub->Interface(iid);
      if (!itf) return itf.code();
      ComPtr<IUnknown> keep = itf.value()->pointer;
      out.Object(keep.get(), iid);
      return S_OK;
    }
    if (h.method == kMethodRemGetTypeLib) {
      GUID iid;
      if (HRESULT hr = in.Guid(&iid); FAILED(hr)) return hr;
      if (HRESULT hr = in.Finish(); FAILED(hr)) return hr;
      Result<const ExportedInterface*> itf = stub->Interface(iid);
      if (!itf) return itf.code();
      Result<std::vector<uint8_t>> image = TypeLibImageFor(*itf.value()->marshaler);
      if (!image) return image.code();
      SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(image.value().size()));
      if (!psa) return E_OUTOFMEMORY;
      if (!image.value().empty()) std::memcpy(psa->pvData, image.value().data(), image.value().size());
      out.Array(psa, VT_UI1);
      SafeArrayDestroy(psa);
      return S_OK;
    }
    return RPC_E_INVALID_DATA;
  }
  if (stub->RefsOf(c) == 0) return CO_E_OBJNOTCONNECTED;
  if (h.method < 3) return RPC_E_INVALID_DATA;
  Result<const ExportedInterface*> itf = stub->Interface(h.iid);
  if (!itf) return E_NOINTERFACE;
  // The call keeps the interface and its marshaler: the export may go while the call runs.
  ComPtr<IUnknown> keep = itf.value()->pointer;
  MarshalerPtr marshaler = itf.value()->marshaler;
  return marshaler->Serve(keep.get(), h.method, in, out);
}

HRESULT ObjectExporter::MarshalToBytes(REFIID iid, IUnknown* object, std::vector<uint8_t>* out) {
  if (!object || !out) return E_POINTER;
  if (Result<void> listening = Listen(); !listening) return listening.code();
  // A proxy is handed on as the reference it is, without a hold of ours.
  ComPtr<IUnknown> managerUnknown;
  if (SUCCEEDED(object->QueryInterface(IID_IRpcProxyManager, managerUnknown.put_void())) && managerUnknown) {
    ObjectRef ref = static_cast<ProxyManager*>(managerUnknown.get())->ref();
    ref.iid = iid;
    *out = EncodeStandaloneRef(ref);
    return S_OK;
  }
  StubManager* stub = nullptr;
  Result<ObjectRef> ref = RefFor(object, iid, &stub);
  if (!ref) return ref.code();
  stub->AddHold();
  *out = EncodeStandaloneRef(ref.value());
  return S_OK;
}

HRESULT ObjectExporter::UnmarshalFromBytes(std::span<const uint8_t> bytes, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Result<ObjectRef> ref = DecodeStandaloneRef(bytes);
  if (!ref) return ref.code();
  if (ref.value().apartmentId == id_) {
    StubManager* stub = FindExport(ref.value().objectId);
    if (!stub) return CO_E_OBJNOTCONNECTED;
    return stub->identity()->QueryInterface(iid, out);
  }
  Result<std::shared_ptr<Connection>> c = ConnectionTo(ref.value().apartmentId, ref.value().endpoint);
  if (!c) return c.code();
  return c.value()->ImportWithAddRef(ref.value(), iid, out);
}

HRESULT ObjectExporter::ReleaseMarshalData(std::span<const uint8_t> bytes) {
  Result<ObjectRef> ref = DecodeStandaloneRef(bytes);
  if (!ref) return ref.code();
  if (ref.value().apartmentId != id_) return S_OK;
  StubManager* stub = FindExport(ref.value().objectId);
  if (!stub) return S_OK;
  stub->DropHold();
  ReleaseIfUnused(stub);
  return S_OK;
}

HRESULT ObjectExporter::Disconnect(IUnknown* object) {
  StubManager* stub = FindExportOf(object);
  if (!stub) return S_OK;
  Remove(stub);
  CheckNoExternalReferences();
  return S_OK;
}

}  // namespace rpc
