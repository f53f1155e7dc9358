// Handing an accepted TCP connection to another process of the same user: the socket travels as
// SCM_RIGHTS over a datagram Unix socket (the "door") that the receiving process binds in the
// private socket directory, with a short note (the peer's address). The entry point uses it to
// give a connection to the server process whose apartment the client asked for, which then runs
// the TLS handshake itself (docs/remote.md, "The route to a server").
//
// Only the user's own processes can use a door: the directory is private to the user, the
// sender checks the door's owner, and the door checks the sender's credentials on every message
// (SCM_CREDENTIALS) and closes sockets that came from anyone else.
//
// Thread: a door belongs to the apartment's thread and is driven by its event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/com/result.h"

class QSocketNotifier;

namespace remote {

// The door of the apartment whose endpoint (its Unix socket path) is apartmentEndpoint.
std::string HandOverDoorOf(const std::string& apartmentEndpoint);

// Sends a duplicate of fd (which stays the caller's) with note to the door at path. Fails when no
// door is bound there, its owner is another user, or its queue is full: the caller keeps the
// connection and serves it another way.
Result<void> HandOverSocket(const std::string& doorPath, int fd, const std::string& note);

class SocketDoor {
 public:
  // Gets each socket received (now the handler's to close) and its note.
  using Handler = std::function<void(int fd, const std::string& note)>;

  // Binds the door at path (a stale socket file there is replaced).
  static Result<std::unique_ptr<SocketDoor>> Open(const std::string& path, Handler handler);
  ~SocketDoor();  // closes the door and removes its file
  SocketDoor(const SocketDoor&) = delete;
  SocketDoor& operator=(const SocketDoor&) = delete;

  const std::string& path() const { return path_; }
  // Messages dropped: from another user, without a socket, or malformed.
  int refused() const { return refused_; }

 private:
  SocketDoor(int fd, std::string path, Handler handler);
  void OnReadable();

  int fd_;
  std::string path_;
  Handler handler_;
  QSocketNotifier* notifier_ = nullptr;
  int refused_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace remote
