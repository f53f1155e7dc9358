// Unix-domain stream sockets as transports, and the listener of an apartment's endpoint.
//
// Both belong to the apartment's thread and are driven by its Qt event loop through socket
// notifiers. Every socket, accepted or connected, has its peer's user id checked with
// SO_PEERCRED: a peer of another user is refused and its socket closed at once.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/result.h"
#include "platform/rpc/transport.h"

class QSocketNotifier;

namespace rpc {

class UnixSocketTransport final : public Transport {
 public:
  // Bytes queued for a peer that does not read; beyond them the connection is closed.
  static constexpr size_t kMaxQueuedBytes = 256u * 1024u * 1024u;
  // The socket's send buffer asked for; the kernel caps it at net.core.wmem_max.
  static constexpr size_t kSendBufferBytes = 4u * 1024u * 1024u;

  // Takes over a connected, checked socket.
  UnixSocketTransport(int fd, std::string description);
  ~UnixSocketTransport() override;
  UnixSocketTransport(const UnixSocketTransport&) = delete;
  UnixSocketTransport& operator=(const UnixSocketTransport&) = delete;

  // Connects to a listening socket and checks that its owner is this process's user.
  static Result<std::unique_ptr<UnixSocketTransport>> Connect(const std::string& path);

  // Transport
  void SetClient(TransportClient* client) override { client_ = client; }
  HRESULT Send(std::vector<uint8_t> bytes) override;
  void Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  HRESULT Drain(size_t queued, int timeoutMs) override;
  std::string Describe() const override { return description_; }
  int PollDescriptor() const override { return fd_; }
  bool WantsWrite() const override { return !outbox_.empty(); }
  void HandleReady(short revents) override;
  Receive ReceiveBlocking(int timeoutMs) override;

 private:
  // Reads what has arrived and reports it; block: the first read waits (SO_RCVTIMEO bounds it).
  // True when bytes or the end were handled.
  bool OnReadable(bool block);
  void OnWritable();
  void Flush();
  // A write failed (the peer has gone); the reader side reports the end.
  bool writeFailed_ = false;
  void Fail(HRESULT reason);

  int fd_ = -1;
  std::string description_;
  TransportClient* client_ = nullptr;
  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
  std::deque<std::vector<uint8_t>> outbox_;
  size_t outOffset_ = 0;
  size_t queued_ = 0;
  // The SO_RCVTIMEO set on the socket (-1: none yet); set again only when a wait asks another.
  int receiveTimeoutMs_ = -1;
  // One buffer serves nested reads too: a client takes the bytes before it runs a nested loop.
  std::vector<uint8_t> readBuffer_;
  // Shared with callbacks in progress so they notice when the transport is gone.
  std::shared_ptr<bool> alive_;
};

// A listening socket at a path. New connections of the same user are handed to onAccept; others
// are closed. The socket file is removed when the listener is destroyed.
class UnixSocketListener {
 public:
  using AcceptHandler = std::function<void(std::unique_ptr<Transport>)>;

  static Result<std::unique_ptr<UnixSocketListener>> Listen(const std::string& path, AcceptHandler onAccept);
  ~UnixSocketListener();
  UnixSocketListener(const UnixSocketListener&) = delete;
  UnixSocketListener& operator=(const UnixSocketListener&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }
  // Connections refused because their peer was another user (for tests and diagnostics).
  int refusedPeers() const { return refused_; }

 private:
  UnixSocketListener(int fd, std::string path, AcceptHandler onAccept);
  void OnAcceptable();

  int fd_;
  std::string path_;
  AcceptHandler onAccept_;
  QSocketNotifier* notifier_ = nullptr;
  int refused_ = 0;
};

// True when the socket's peer runs as this process's effective user.
bool PeerIsSameUser(int fd);

}  // namespace rpc
