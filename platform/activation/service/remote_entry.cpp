#include "platform/activation/service/remote_entry.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <filesystem>
#include <system_error>

#include "platform/activation/client/activation.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/remote_protocol.h"
#include "platform/rpc/apartment.h"
#include "platform/remote/client_hello.h"
#include "platform/remote/machine_config.h"
#include "platform/remote/socket_hand_over.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/object_ref.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/unix_socket_transport.h"

namespace activation::service {

namespace {

// How long the events of one change of the file's directory are let settle before it is read.
constexpr int kSettleMs = 100;
constexpr int kRearmRounds = 8;

class RemoteActivator final : public protocol::DispatchObject {
 public:
  explicit RemoteActivator(RemoteEntry* entry)
      : protocol::DispatchObject({{protocol::RemoteActivator::kRemoteCreateInstance, "RemoteCreateInstance"}}), entry_(entry) {}

  void Detach() { entry_ = nullptr; }

 protected:
  HRESULT Call(DISPID member, const protocol::DispArgs& args, VARIANT* result) override {
    if (member != protocol::RemoteActivator::kRemoteCreateInstance) return DISP_E_MEMBERNOTFOUND;
    if (HRESULT hr = args.Expect(2); FAILED(hr)) return hr;
    Result<GUID> clsid = args.Guid(0);
    if (!clsid) return protocol::Fail(clsid.error());
    Result<GUID> iid = args.Guid(1);
    if (!iid) return protocol::Fail(iid.error());
    if (!entry_) return protocol::Fail(CO_E_SERVER_STOPPING, "the activation service is ending");
    // Always a new object from the class's server on this machine: a remote client never
    // attaches to a running object.
    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(clsid.value(), nullptr, CLSCTX_LOCAL_SERVER, iid.value(), object.put_void());
    if (FAILED(hr)) return hr;
    if (!entry_) return protocol::Fail(CO_E_SERVER_STOPPING, "the activation service is ending");
    // The object lives in its server's apartment; the client reaches it through that route.
    ComPtr<IUnknown> managerUnknown;
    if (FAILED(object->QueryInterface(rpc::IID_IRpcProxyManager, managerUnknown.put_void())) || !managerUnknown)
      return protocol::Fail(E_UNEXPECTED, "the class's object does not live in a server process");
    const rpc::ObjectRef& ref = static_cast<rpc::ProxyManager*>(managerUnknown.get())->ref();
    entry_->AllowApartment(ref.apartmentId, ref.endpoint);
    result->vt = VT_UNKNOWN;
    result->punkVal = object.Detach();
    return S_OK;
  }

 private:
  RemoteEntry* entry_;
};

}  // namespace

RemoteEntry::RemoteEntry(remote::RemotePaths paths, Reporter report)
    : paths_(std::move(paths)),
      report_(std::move(report)),
      exporter_(std::make_unique<rpc::ObjectExporter>(rpc::ObjectExporter::Listening::kNever)) {
  // A client closes its activation link once it holds its own reference at the server (or has
  // given up), however long taking that reference lasted; until then the object must live.
  exporter_->SetHandOverHold(rpc::ObjectExporter::HandOverHold::kUntilConnectionCloses);
  exporter_->setCallTimeoutMs(static_cast<int>(CoGetCallTimeout()));
}

Result<std::unique_ptr<RemoteEntry>> RemoteEntry::Start(const remote::RemotePaths& paths, Reporter report) {
  std::unique_ptr<RemoteEntry> entry(new RemoteEntry(paths, std::move(report)));
  RemoteEntry* raw = entry.get();
  auto* activator = new RemoteActivator(raw);
  entry->activator_ = ComPtr<IDispatch>::Attach(activator);
  // A hold of the exporter's own keeps the activator at its well-known id whatever the peers do.
  Result<rpc::ObjectRef> ref =
      entry->exporter_->PublishWellKnown(entry->activator_.get(), IID_IDispatch, protocol::kRemoteActivatorObjectId);
  if (!ref) return ref.error();
  entry->StartWatch();
  entry->Reload();
  entry->started_ = true;
  return entry;
}

RemoteEntry::~RemoteEntry() {
  *alive_ = false;
  watcher_.reset();
  settle_.reset();
  listener_.reset();
  static_cast<RemoteActivator*>(activator_.get())->Detach();
  relays_.clear();
  exporter_.reset();
}

uint16_t RemoteEntry::port() const { return listener_ ? listener_->port() : 0; }

void RemoteEntry::Report(const std::string& message) {
  if (report_) report_(message);
}

void RemoteEntry::Problem(const std::string& message) {
  // Unrelated files of the same directory change too; one report per problem is enough.
  if (message == problem_) return;
  problem_ = message;
  Report(message);
}

void RemoteEntry::Reload() {
  Result<remote::MachineConfig> config = remote::LoadMachineConfig(paths_);
  if (!config) {
    // The listener asks the file about every connection, so while the file is bad none is let
    // in: neither the accounts of the file before nor those of a half-written one.
    Problem(config.error().message + "; remote access stays as it was, and no connection is let in until the file is "
                                     "fixed");
    return;
  }
  const remote::MachineConfig& c = config.value();
  if (!c.enabled) {
    problem_.clear();
    if (!listener_) return;
    listener_.reset();
    Report("remote access is off; the port is closed (links already open stay until they end)");
    return;
  }
  const remote::ListenerOptions wanted = remote::ListenerOptionsFor(c);
  if (listener_ && listener_->options().address == wanted.address && listener_->options().port == wanted.port) {
    problem_.clear();
    listener_->SetLimits(wanted.timings, wanted.maxPendingHandshakes);
    return;
  }
  // A new port or address. The old port closes first, so that the same port on another address
  // can be had.
  listener_.reset();
  Result<std::unique_ptr<remote::TlsListener>> listener = remote::TlsListener::ForMachine(
      paths_, c, [this](std::unique_ptr<remote::TlsTransport> t, const remote::RemotePeer& peer) {
        OnAccept(std::move(t), peer);
      });
  if (!listener) {
    Problem("remote access is not available: " + listener.error().message);
    return;
  }
  problem_.clear();
  listener_ = std::move(listener).value();
  listener_->SetRouter([this](int fd, const std::string& serverName, const std::string& address) {
    return HandOver(fd, serverName, address);
  });
  // A start with remote access on says nothing, as the service always has.
  if (started_)
    Report("remote access is on at port " + std::to_string(listener_->port()) +
           (wanted.address.empty() ? std::string() : " of " + wanted.address));
}

void RemoteEntry::StartWatch() {
  watcher_ = std::make_unique<QFileSystemWatcher>();
  settle_ = std::make_unique<QTimer>();
  settle_->setSingleShot(true);
  // A writer's temporary file, its rename and a following chmod come as several events; the file
  // is read once they have settled.
  settle_->setInterval(kSettleMs);
  QObject::connect(settle_.get(), &QTimer::timeout, [this] {
    Rearm();
    Reload();
  });
  auto changed = [this](const QString&) { settle_->start(); };
  QObject::connect(watcher_.get(), &QFileSystemWatcher::fileChanged, changed);
  QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, changed);
  Rearm();
}

void RemoteEntry::Rearm() {
  const std::filesystem::path file = paths_.machineConfig();
  const std::filesystem::path dir = paths_.vantoroDir();
  // While the directory is missing, the nearest directory above it that exists sees it made.
  auto nearest = [&dir] {
    std::error_code ec;
    std::filesystem::path p = dir;
    while (!p.empty() && p != p.root_path() && !std::filesystem::is_directory(p, ec)) p = p.parent_path();
    return p;
  };
  auto fileExists = [&file] {
    std::error_code ec;
    return std::filesystem::exists(file, ec);
  };
  // The file's watch follows its inode, which a rename replaces, so every watch is made anew;
  // the file is read after that, so a change in between is never missed. Something made while
  // the watches were being set would hide its own events, so that is tried again, a few times at
  // most (the path is only so deep).
  for (int round = 0; round < kRearmRounds; ++round) {
    QStringList old = watcher_->files() + watcher_->directories();
    if (!old.isEmpty()) watcher_->removePaths(old);
    const std::filesystem::path watched = nearest();
    const bool watchesFile = fileExists();
    QStringList paths{QString::fromStdString(watched.string())};
    if (watchesFile) paths << QString::fromStdString(file.string());
    watcher_->addPaths(paths);
    if (nearest() == watched && fileExists() == watchesFile) return;
  }
}

void RemoteEntry::AllowApartment(const GUID& apartmentId, const std::string& endpoint) {
  if (apartmentId == GUID_NULL || endpoint.empty()) return;
  apartments_[apartmentId] = endpoint;
  serverNames_[remote::RouteServerName(rpc::ApartmentRoute(apartmentId))] = apartmentId;
}

void RemoteEntry::OnAccept(std::unique_ptr<remote::TlsTransport> transport, const remote::RemotePeer& peer) {
  if (peer.route == protocol::kActivationRoute) {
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

bool RemoteEntry::HandOver(int fd, const std::string& serverName, const std::string& address) {
  auto named = serverNames_.find(serverName);
  // Not one of ours: the handshake here refuses it once the client has proven who it is.
  if (named == serverNames_.end()) return false;
  auto it = apartments_.find(named->second);
  if (it == apartments_.end()) return false;
  // A process without a door is relayed.
  if (!remote::HandOverSocket(remote::HandOverDoorOf(it->second), fd, address)) return false;
  ++handedOver_;
  return true;
}

void RemoteEntry::OpenApartment(std::unique_ptr<remote::TlsTransport> transport, const std::string& route) {
  std::optional<GUID> id = GuidFromString(std::string_view(route).substr(sizeof "apartment:" - 1));
  auto it = id ? apartments_.find(*id) : apartments_.end();
  if (it == apartments_.end()) return transport->Refuse(CO_E_OBJNOTCONNECTED);
  auto local = rpc::UnixSocketTransport::Connect(it->second);
  if (!local) {
    // The server has ended; its apartment will not come back.
    serverNames_.erase(remote::RouteServerName(rpc::ApartmentRoute(it->first)));
    apartments_.erase(it);
    return transport->Refuse(RPC_S_SERVER_UNAVAILABLE_HR);
  }
  transport->Welcome();
  relays_.push_back(nullptr);
  auto slot = std::prev(relays_.end());
  std::shared_ptr<bool> alive = alive_;
  *slot = std::make_unique<remote::TransportRelay>(std::move(transport), std::move(local.value()),
                                                   [this, slot, alive](HRESULT) {
                                                     if (!*alive) return;
                                                     relays_.erase(slot);
                                                   });
  if (!(*slot)->IsOpen()) relays_.erase(slot);
}

}  // namespace activation::service
