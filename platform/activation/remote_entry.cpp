/*
 * Admits clients from other machines in two stages. A connection on the activation route is
 * attached to a separate exporter, where RemoteActivator creates an object through local
 * activation and records the apartment it lives in. A later connection naming that apartment is
 * joined by a relay to the recorded local endpoint. The apartment table therefore links the
 * stages: an apartment is unreachable until an object has been created from it. Callbacks that may
 * outlast the entry test a shared flag, which the destructor clears first.
 */
#include "platform/activation/remote_entry.h"

#include <cstdio>

#include "platform/activation/dispatch_object.h"
#include "platform/activation/remote_protocol.h"
#include "platform/com/activation.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/object_ref.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/stub_manager.h"
#include "platform/rpc/unix_socket_transport.h"

namespace activation {

namespace {

// Holds a plain pointer to the entry, which the entry's destructor clears through Detach because
// references to this object may outlive it.
class RemoteActivator final : public DispatchObject {
 public:
  explicit RemoteActivator(RemoteEntry* entry)
      : DispatchObject({{remote_activator::kRemoteCreateInstance, "RemoteCreateInstance"}}), entry_(entry) {}

  void Detach() { entry_ = nullptr; }

 protected:
  HRESULT Call(DISPID member, const DispArgs& args, VARIANT* result) override {
    if (member != remote_activator::kRemoteCreateInstance) return DISP_E_MEMBERNOTFOUND;
    if (HRESULT hr = args.Expect(2); FAILED(hr)) return hr;
    Result<GUID> clsid = args.Guid(0);
    if (!clsid) return Fail(clsid.error());
    Result<GUID> iid = args.Guid(1);
    if (!iid) return Fail(iid.error());
    // Checked before the activation so that no server is started for an entry that is going away.
    if (!entry_) return Fail(CO_E_SERVER_STOPPING, "the activation service is ending");
    // Always a new object from the class's server on this machine: a remote client never
    // attaches to a running object.
    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(clsid.value(), nullptr, CLSCTX_LOCAL_SERVER, iid.value(), object.put_void());
    if (FAILED(hr)) return hr;
    // The entry may have been destroyed while the activation waited for a server, so the pointer
    // is tested again before use.
    if (!entry_) return Fail(CO_E_SERVER_STOPPING, "the activation service is ending");
    // The object lives in its server's apartment; the client reaches it through that route.
    ComPtr<IUnknown> managerUnknown;
    // Only a proxy can name the apartment its object lives in; an object that does not answer this
    // interface has no route to offer the client.
    if (FAILED(object->QueryInterface(rpc::IID_IRpcProxyManager, managerUnknown.put_void())) || !managerUnknown)
      return Fail(E_UNEXPECTED, "the class's object does not live in a server process");
    const rpc::ObjectRef& ref = static_cast<rpc::ProxyManager*>(managerUnknown.get())->ref();
    // Recorded before the answer goes out, so the client's following apartment connection finds
    // the entry.
    entry_->AllowApartment(ref.apartmentId, ref.endpoint);
    result->vt = VT_UNKNOWN;
    // Hands the local reference over to the result without an extra AddRef.
    result->punkVal = object.Detach();
    return S_OK;
  }

 private:
  RemoteEntry* entry_;
};

}  // namespace

// The exporter opens no endpoint of its own; it gets its connections from OnAccept.
RemoteEntry::RemoteEntry() : exporter_(std::make_unique<rpc::ObjectExporter>(rpc::ObjectExporter::Listening::kNever)) {}

// Exports the activator before the listener opens, so it is the new exporter's first object and no
// client can connect ahead of it. Every early return destroys the partly built entry, which the
// destructor copes with.
Result<std::unique_ptr<RemoteEntry>> RemoteEntry::Start(const remote::RemotePaths& paths) {
  std::unique_ptr<RemoteEntry> entry(new RemoteEntry());
  RemoteEntry* raw = entry.get();
  auto* activator = new RemoteActivator(raw);
  entry->activator_ = ComPtr<IDispatch>::Attach(activator);
  // A hold of the exporter's own keeps the activator at its well-known id whatever the peers do.
  rpc::StubManager* stub = nullptr;
  Result<rpc::ObjectRef> ref = entry->exporter_->RefFor(entry->activator_.get(), IID_IDispatch, &stub);
  if (!ref) return ref.error();
  stub->AddHold();
  if (ref.value().objectId != kRemoteActivatorObjectId)
    return MakeError(E_UNEXPECTED, "the remote activator did not get its well-known id");
  // The callback may keep a raw pointer because the entry owns the listener and destroys it before
  // its other members.
  Result<std::unique_ptr<remote::TlsListener>> listener = remote::TlsListener::ForMachine(
      paths, [raw](std::unique_ptr<remote::TlsTransport> t, const remote::RemotePeer& peer) {
        raw->OnAccept(std::move(t), peer);
      });
  if (!listener) return listener.error();
  if (!listener.value()) return std::unique_ptr<RemoteEntry>();
  entry->listener_ = std::move(listener).value();
  return entry;
}

// The order matters: clearing the flag silences relay callbacks, closing the listener stops new
// connections, and detaching the activator comes before the relays and exporter are torn down.
RemoteEntry::~RemoteEntry() {
  *alive_ = false;
  listener_.reset();
  static_cast<RemoteActivator*>(activator_.get())->Detach();
  relays_.clear();
  exporter_.reset();
}

uint16_t RemoteEntry::port() const { return listener_ ? listener_->port() : 0; }

// A null id or empty endpoint is ignored, and a repeated id takes the newest endpoint.
void RemoteEntry::AllowApartment(const GUID& apartmentId, const std::string& endpoint) {
  if (apartmentId == GUID_NULL || endpoint.empty()) return;
  apartments_[apartmentId] = endpoint;
}

// The two rights are checked independently: launching does not grant access to an apartment, nor
// the reverse.
void RemoteEntry::OnAccept(std::unique_ptr<remote::TlsTransport> transport, const remote::RemotePeer& peer) {
  if (peer.route == kActivationRoute) {
    if (!peer.mayLaunch) return transport->Refuse(E_ACCESSDENIED);
    transport->Welcome();
    exporter_->Attach(std::move(transport));
    return;
  }
  if (peer.route.rfind("apartment:", 0) == 0) {
    if (!peer.mayAccess) return transport->Refuse(E_ACCESSDENIED);
    return OpenApartment(std::move(transport), peer.route);
  }
  transport->Refuse(E_ACCESSDENIED);
}

void RemoteEntry::OpenApartment(std::unique_ptr<remote::TlsTransport> transport, const std::string& route) {
  // The sizeof counts the terminating null, so 11 - 1 = 10 characters are skipped and parsing
  // starts at the brace.
  std::optional<GUID> id = GuidFromString(std::string_view(route).substr(sizeof "apartment:" - 1));
  // An unreadable id is treated like an unknown apartment and gets the same refusal.
  auto it = id ? apartments_.find(*id) : apartments_.end();
  if (it == apartments_.end()) return transport->Refuse(CO_E_OBJNOTCONNECTED);
  auto local = rpc::UnixSocketTransport::Connect(it->second);
  if (!local) {
    // The server has ended; its apartment will not come back.
    apartments_.erase(it);
    return transport->Refuse(RPC_S_SERVER_UNAVAILABLE_HR);
  }
  transport->Welcome();
  // The empty slot comes first so that the relay's end callback can capture its own position; list
  // iterators stay valid while other relays come and go.
  relays_.push_back(nullptr);
  auto slot = std::prev(relays_.end());
  std::shared_ptr<bool> alive = alive_;
  *slot = std::make_unique<remote::TransportRelay>(std::move(transport), std::move(local.value()),
                                                   [this, slot, alive](HRESULT) {
                                                     // The captured copy keeps the flag readable after
                                                     // the entry is gone, and stops the callback from
                                                     // touching a list under destruction.
                                                     if (!*alive) return;
                                                     relays_.erase(slot);
                                                   });
  if (!(*slot)->IsOpen()) relays_.erase(slot);
}

}  // namespace activation
