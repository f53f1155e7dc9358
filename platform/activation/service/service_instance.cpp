#include "platform/activation/service/service_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileSystemWatcher>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/rpc/marshal.h"
#include "platform/rpc/object_ref.h"

namespace activation::service {

namespace {

constexpr int kStartLockWaitMs = 10000;
constexpr int kStartLockStepMs = 20;
constexpr int kRepublishDelayMs = 250;

Result<int> OpenLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError(E_ACCESSDENIED, "cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

Result<std::unique_ptr<ServiceInstance>> ServiceInstance::Claim(const protocol::RuntimeFiles& files, bool* alreadyRunning) {
  *alreadyRunning = false;
  Result<int> startFd = OpenLockFile(files.startLock);
  if (!startFd) return startFd.error();
  // A starter holds this lock only for the few milliseconds its start-up takes; the wait is
  // bounded so that a starter that hangs cannot hold up every other.
  bool locked = false;
  for (int waited = 0; waited <= kStartLockWaitMs; waited += kStartLockStepMs) {
    if (::flock(startFd.value(), LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStartLockStepMs));
  }
  if (!locked) {
    ::close(startFd.value());
    return MakeError(E_ACCESSDENIED, "another activation service did not finish starting within 10 s");
  }
  Result<int> runFd = OpenLockFile(files.runLock);
  if (!runFd) {
    ::close(startFd.value());
    return runFd.error();
  }
  if (::flock(runFd.value(), LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(runFd.value());
    ::close(startFd.value());
    if (error == EWOULDBLOCK) {
      *alreadyRunning = true;
      return std::unique_ptr<ServiceInstance>();
    }
    return MakeError(E_ACCESSDENIED, "cannot lock " + files.runLock + ": " + std::strerror(error));
  }
  return std::unique_ptr<ServiceInstance>(new ServiceInstance(files, startFd.value(), runFd.value()));
}

ServiceInstance::ServiceInstance(protocol::RuntimeFiles files, int startFd, int runFd)
    : files_(std::move(files)), startFd_(startFd), runFd_(runFd) {}

ServiceInstance::~ServiceInstance() {
  watcher_.reset();
  Withdraw();
  if (startFd_ >= 0) ::close(startFd_);
  // Closing the run lock's file releases it; the lock file itself stays for the next service.
  ::close(runFd_);
}

Result<void> ServiceInstance::Publish(const std::vector<uint8_t>& activatorRef) {
  published_ = MarshalledReferenceToText(activatorRef) + "\n" + std::to_string(::getpid()) + "\n";
  if (Result<rpc::ObjectRef> ref = rpc::DecodeStandaloneRef(activatorRef)) endpoint_ = ref.value().endpoint;
  Result<void> written = protocol::WritePrivateFileAtomically(files_.reference, published_);
  if (!written) return written;
  if (startFd_ >= 0) {
    ::close(startFd_);
    startFd_ = -1;
  }
  return {};
}

void ServiceInstance::Withdraw() {
  if (published_.empty()) return;
  Result<std::optional<std::string>> current = protocol::ReadSmallFile(files_.reference, 64 * 1024);
  if (current && current.value() && *current.value() == published_) ::unlink(files_.reference.c_str());
  published_.clear();
}

std::vector<ClientProcess> ServiceInstance::ReadClients() const {
  std::vector<ClientProcess> clients;
  Result<std::optional<std::string>> text = protocol::ReadSmallFile(files_.clients, 1 << 20);
  if (!text || !text.value()) return clients;
  std::istringstream in(*text.value());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ClientProcess p;
    if (fields >> p.pid >> p.startTime && p.pid > 0) clients.push_back(p);
  }
  return clients;
}

void ServiceInstance::WriteClients(const std::vector<ClientProcess>& clients) {
  std::string text;
  for (const ClientProcess& p : clients) text += std::to_string(p.pid) + " " + std::to_string(p.startTime) + "\n";
  if (clientsWritten_ == text) return;
  // A failure only costs a restarted service its wait for these clients; the next change
  // tries again.
  if (protocol::WritePrivateFileAtomically(files_.clients, text))
    clientsWritten_ = std::move(text);
  else
    clientsWritten_.reset();
}

void ServiceInstance::WatchDirectory(std::function<void()> onGone) {
  onGone_ = std::move(onGone);
  watcher_ = std::make_unique<QFileSystemWatcher>();
  watcher_->addPath(QString::fromStdString(files_.directory));
  QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, [this] { Check(); });
}

bool ServiceInstance::Reachable() const {
  struct stat st {};
  if (::stat(files_.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Without its socket nobody can reach the service any more; the next client starts a new one.
  return endpoint_.empty() || ::access(endpoint_.c_str(), F_OK) == 0;
}

void ServiceInstance::Check() {
  if (!Reachable()) {
    if (onGone_) {
      std::function<void()> gone = onGone_;
      QTimer::singleShot(0, gone);
    }
    return;
  }
  if (published_.empty() || ::access(files_.reference.c_str(), F_OK) == 0 || republishPending_) return;
  // The reference was removed. When the whole directory is going, its files go first: look again
  // a moment later, and write the reference back only if the service can still be reached.
  republishPending_ = true;
  QTimer::singleShot(kRepublishDelayMs, watcher_.get(), [this] {
    republishPending_ = false;
    if (!Reachable()) {
      if (onGone_) onGone_();
      return;
    }
    if (!published_.empty() && ::access(files_.reference.c_str(), F_OK) != 0)
      (void)protocol::WritePrivateFileAtomically(files_.reference, published_);
  });
}

}  // namespace activation::service
