#include "platform/rpc/unix_socket_transport.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/rpc/internal/wire_buffer.h"

namespace rpc {

namespace {

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ((flags & O_NONBLOCK) == 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0);
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

UnixSocketTransport::UnixSocketTransport(int fd, std::string description)
    : fd_(fd), description_(std::move(description)), alive_(std::make_shared<bool>(true)) {
  // The descriptor itself blocks, so that a waiting call can sleep in its read (ReceiveBlocking,
  // bounded by SO_RCVTIMEO); every other read and write says MSG_DONTWAIT and never blocks.
  SetBlocking(fd_);
  // A large reply then goes to the kernel in one piece (as far as the system's limit allows):
  // the sender is done with it at once and can go on, and the peer reads without waking the
  // sender for every few hundred kilobytes. Only bytes in flight take memory.
  int sendBuffer = static_cast<int>(kSendBufferBytes);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(readNotifier_, &QSocketNotifier::activated, [this] { OnReadable(false); });
  writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write);
  writeNotifier_->setEnabled(false);
  QObject::connect(writeNotifier_, &QSocketNotifier::activated, [this] { OnWritable(); });
}

UnixSocketTransport::~UnixSocketTransport() {
  *alive_ = false;
  client_ = nullptr;
  Close();
}

Result<std::unique_ptr<UnixSocketTransport>> UnixSocketTransport::Connect(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return MakeError(E_INVALIDARG, "socket path too long: " + path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "cannot connect to " + path + ": " + std::strerror(err));
  }
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    return MakeError(E_ACCESSDENIED, "the endpoint " + path + " belongs to another user");
  }
  return std::make_unique<UnixSocketTransport>(fd, "unix:" + path);
}

HRESULT UnixSocketTransport::Send(std::vector<uint8_t> bytes) {
  if (fd_ < 0) return RPC_E_DISCONNECTED;
  if (bytes.empty()) return S_OK;
  // A peer that sends but never reads must not make this process hold its replies without end.
  if (queued_ + bytes.size() > kMaxQueuedBytes) {
    Fail(E_OUTOFMEMORY);
    return RPC_E_DISCONNECTED;
  }
  queued_ += bytes.size();
  outbox_.push_back(std::move(bytes));
  if (outbox_.size() == 1) Flush();
  return fd_ >= 0 ? S_OK : RPC_E_DISCONNECTED;
}

void UnixSocketTransport::Flush() {
  while (fd_ >= 0 && !outbox_.empty()) {
    const std::vector<uint8_t>& front = outbox_.front();
    ssize_t n = ::send(fd_, front.data() + outOffset_, front.size() - outOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writeNotifier_->setEnabled(true);
        return;
      }
      // The reader side reports the end to the client; a failed write only stops writing.
      writeFailed_ = true;
      outbox_.clear();
      outOffset_ = 0;
      queued_ = 0;
      return;
    }
    outOffset_ += static_cast<size_t>(n);
    queued_ -= static_cast<size_t>(n);
    if (outOffset_ == front.size()) {
      RecycleBuffer(std::move(outbox_.front()));
      outbox_.pop_front();
      outOffset_ = 0;
    }
  }
  if (writeNotifier_) writeNotifier_->setEnabled(false);
}

void UnixSocketTransport::OnWritable() { Flush(); }

void UnixSocketTransport::HandleReady(short revents) {
  std::shared_ptr<bool> alive = alive_;
  if ((revents & POLLOUT) && fd_ >= 0) Flush();
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && *alive && fd_ >= 0) OnReadable(false);
}

Transport::Receive UnixSocketTransport::ReceiveBlocking(int timeoutMs) {
  // Bytes to write need the descriptor's writability too: only a poll waits for both.
  if (fd_ < 0 || !outbox_.empty() || timeoutMs <= 0) return Receive::kNotOffered;
  if (receiveTimeoutMs_ != timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Receive::kNotOffered;
    receiveTimeoutMs_ = timeoutMs;
  }
  return OnReadable(true) ? Receive::kReceived : Receive::kTimedOut;
}

HRESULT UnixSocketTransport::Drain(size_t queued, int timeoutMs) {
  // Waits on the socket alone, not in the event loop: the writer of a large reply is in the
  // middle of its message, and nothing else may run in between.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_ >= 0 && !writeFailed_ && queued_ > queued) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return RPC_E_TIMEOUT;
    pollfd p{fd_, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return RPC_E_DISCONNECTED;
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return RPC_E_DISCONNECTED;
    if (n > 0) Flush();
  }
  return fd_ >= 0 && !writeFailed_ ? S_OK : RPC_E_DISCONNECTED;
}

bool UnixSocketTransport::OnReadable(bool block) {
  std::shared_ptr<bool> alive = alive_;
  if (readBuffer_.empty()) readBuffer_.resize(256 * 1024);
  while (*alive && fd_ >= 0) {
    ssize_t n = ::recv(fd_, readBuffer_.data(), readBuffer_.size(), block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      block = false;
      if (client_) client_->OnTransportBytes({readBuffer_.data(), static_cast<size_t>(n)});
      // A short read took everything the socket held: asking again would only return EAGAIN.
      // Whatever arrives later makes the descriptor readable again.
      if (static_cast<size_t>(n) < readBuffer_.size()) return true;
      continue;
    }
    // A blocking read interrupted or at its timeout has handled nothing: the wait decides.
    if (n < 0 && errno == EINTR) {
      if (block) return false;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return !block;
    Fail(RPC_E_DISCONNECTED);
    return true;
  }
  return true;
}

void UnixSocketTransport::Fail(HRESULT reason) {
  TransportClient* client = client_;
  Close();
  if (client) client->OnTransportClosed(reason);
}

void UnixSocketTransport::Close() {
  if (fd_ < 0) return;
  // Hand over what is queued as far as the socket takes it without waiting.
  while (!outbox_.empty()) {
    const std::vector<uint8_t>& front = outbox_.front();
    ssize_t n = ::send(fd_, front.data() + outOffset_, front.size() - outOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    outOffset_ += static_cast<size_t>(n);
    if (outOffset_ < front.size()) break;
    outbox_.pop_front();
    outOffset_ = 0;
  }
  outbox_.clear();
  queued_ = 0;
  // Notifiers go before the descriptor, and later: one of them may be the sender of the signal
  // that led here.
  for (QSocketNotifier* n : {readNotifier_, writeNotifier_}) {
    n->setEnabled(false);
    n->deleteLater();
  }
  readNotifier_ = writeNotifier_ = nullptr;
  ::close(fd_);
  fd_ = -1;
  client_ = nullptr;
}

Result<std::unique_ptr<UnixSocketListener>> UnixSocketListener::Listen(const std::string& path,
                                                                       AcceptHandler onAccept) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return MakeError(E_INVALIDARG, "socket path too long: " + path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(E_FAIL, std::string("socket: ") + std::strerror(errno));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return MakeError(E_FAIL, "cannot listen on " + path + ": " + std::strerror(err));
  }
  ::chmod(path.c_str(), 0600);
  SetNonBlocking(fd);
  return std::unique_ptr<UnixSocketListener>(new UnixSocketListener(fd, path, std::move(onAccept)));
}

UnixSocketListener::UnixSocketListener(int fd, std::string path, AcceptHandler onAccept)
    : fd_(fd), path_(std::move(path)), onAccept_(std::move(onAccept)) {
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, [this] { OnAcceptable(); });
}

UnixSocketListener::~UnixSocketListener() {
  notifier_->setEnabled(false);
  notifier_->deleteLater();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void UnixSocketListener::OnAcceptable() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!PeerIsSameUser(fd)) {
      ++refused_;
      ::close(fd);
      continue;
    }
    onAccept_(std::make_unique<UnixSocketTransport>(fd, "unix-accepted:" + path_));
  }
}

}  // namespace rpc
