// ServiceInstance: what makes the activation service one per user and machine, and how clients
// find it.
//
// Claim takes activation.start.lock (waiting at most 10 s for a service that is starting) and
// then activation.lock without waiting; when that one is held, a service is already running
// and, since its starter released the start lock only after publishing, already reachable. The
// running service keeps activation.lock for its whole life (the kernel releases it however the
// process ends). Publish writes activation.ref and releases the start lock.
//
// The instance also keeps activation.clients (the processes with registrations, for a restarted
// service) and watches the runtime directory: when the directory is removed the service ends,
// and a removed activation.ref is written again (a moment later, when the directory is still
// there). The service also ends when its socket has been removed, because no client can reach
// it any more.
//
// Not API: internal to platform/activation. Thread: the service's main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/activation/protocol/runtime_files.h"
#include "platform/activation/service/activation_service.h"
#include "platform/com/result.h"

class QFileSystemWatcher;

namespace activation::service {

class ServiceInstance {
 public:
  // Null with *alreadyRunning set when another service holds the run lock.
  static Result<std::unique_ptr<ServiceInstance>> Claim(const protocol::RuntimeFiles& files, bool* alreadyRunning);
  ~ServiceInstance();
  ServiceInstance(const ServiceInstance&) = delete;
  ServiceInstance& operator=(const ServiceInstance&) = delete;

  // Writes activation.ref (the activator's reference and this process's id) and lets racing
  // starters go on.
  Result<void> Publish(const std::vector<uint8_t>& activatorRef);
  // Removes activation.ref when it is still this service's, so no client finds a service that
  // is ending.
  void Withdraw();

  std::vector<ClientProcess> ReadClients() const;
  // Writes activation.clients when its content would change: running objects that come and go
  // in processes that hold registrations already (one per part server object) leave the file
  // alone.
  void WriteClients(const std::vector<ClientProcess>& clients);

  // onGone is called (from the event loop) when the runtime directory has been removed.
  void WatchDirectory(std::function<void()> onGone);

  const protocol::RuntimeFiles& files() const { return files_; }

 private:
  ServiceInstance(protocol::RuntimeFiles files, int startFd, int runFd);
  void Check();
  // The directory and the service's socket are both still there.
  bool Reachable() const;

  protocol::RuntimeFiles files_;
  int startFd_;
  int runFd_;
  std::string published_;
  std::optional<std::string> clientsWritten_;  // what activation.clients holds, once written
  std::string endpoint_;
  std::function<void()> onGone_;
  bool republishPending_ = false;
  std::unique_ptr<QFileSystemWatcher> watcher_;
};

}  // namespace activation::service
