/*
 * Passes an open descriptor to another process over a Unix datagram socket. HandOverSocket packs a
 * marker byte, the note and the descriptor into one message and sends it without waiting.
 * SocketDoor binds the receiving path, and its notifier runs OnReadable, which checks each message
 * before handler_ gets the descriptor. Both ends rely on the same leading 'N' and the kMaxNote
 * limit, so a change of format must reach both.
 */
#include "platform/remote/socket_hand_over.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

namespace remote {

namespace {

// The note is a peer address; anything longer is not one of ours.
constexpr size_t kMaxNote = 256;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so 107 characters pass and 108 fail; the zeroed address
  // supplies the terminator.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

std::string HandOverDoorOf(const std::string& apartmentEndpoint) {
  constexpr std::string_view kSuffix = ".sock";
  // "/run/a.sock" and "/run/a" both give "/run/a.door". A bare ".sock" is no longer than the
  // suffix, so it becomes ".sock.door".
  if (apartmentEndpoint.size() > kSuffix.size() &&
      apartmentEndpoint.compare(apartmentEndpoint.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return apartmentEndpoint.substr(0, apartmentEndpoint.size() - kSuffix.size()) + ".door";
  return apartmentEndpoint + ".door";
}

Result<void> HandOverSocket(const std::string& doorPath, int fd, const std::string& note) {
  sockaddr_un addr;
  if (!FillAddress(doorPath, &addr) || note.size() > kMaxNote)
    return MakeError(E_INVALIDARG, "no door can be at '" + doorPath + "'");
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISSOCK test even if
  // it points to a socket.
  if (::lstat(doorPath.c_str(), &st) != 0) return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "no door at " + doorPath);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return MakeError(E_ACCESSDENIED, "the door " + doorPath + " is not this user's socket");
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return MakeError(E_FAIL, std::string("cannot make a socket: ") + std::strerror(errno));
  char body[kMaxNote + 1];
  // A message is never empty, so an empty note still carries its socket.
  body[0] = 'N';
  std::memcpy(body + 1, note.data(), note.size());
  iovec iov{body, note.size() + 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t sent;
  do sent = ::sendmsg(s, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  // Saved first, because close may change errno.
  int err = errno;
  ::close(s);
  if (sent < 0) return MakeError(RPC_S_SERVER_UNAVAILABLE_HR, "the door " + doorPath + " took nothing: " + std::strerror(err));
  return {};
}

Result<std::unique_ptr<SocketDoor>> SocketDoor::Open(const std::string& path, Handler handler) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return MakeError(E_INVALIDARG, "no door can be at '" + path + "'");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return MakeError(E_FAIL, std::string("cannot make a socket: ") + std::strerror(errno));
  // SO_PASSCRED makes the kernel attach the sender's credentials to messages; without them
  // OnReadable leaves sameUser false and refuses the message.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  ::unlink(path.c_str());
  // bind creates the socket file and fails if the path already exists, hence the unlink before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return MakeError(E_FAIL, "cannot open the door " + path + ": " + std::strerror(err));
  }
  ::chmod(path.c_str(), 0600);
  return std::unique_ptr<SocketDoor>(new SocketDoor(fd, path, std::move(handler)));
}

SocketDoor::SocketDoor(int fd, std::string path, Handler handler)
    : fd_(fd), path_(std::move(path)), handler_(std::move(handler)) {
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_, &QSocketNotifier::activated, [this] { OnReadable(); });
}

SocketDoor::~SocketDoor() {
  *alive_ = false;
  // The door can be destroyed from inside handler_, while the notifier is still emitting its
  // signal, so the notifier is silenced now and deleted later by the event loop.
  notifier_->setEnabled(false);
  notifier_->deleteLater();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SocketDoor::OnReadable() {
  // This copy keeps the flag readable after the door is gone, so the loop can stop without
  // touching a member.
  auto alive = alive_;
  // A bounded batch per wake-up; the notifier fires again for the rest.
  for (int i = 0; i < 64 && *alive; ++i) {
    // One byte more than the longest valid message of 257, so a 258-byte message is seen as too
    // long; anything longer sets MSG_TRUNC.
    char body[kMaxNote + 2];
    iovec iov{body, sizeof body};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int received = -1;
    bool sameUser = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_RIGHTS) {
        // The header is not part of the payload: two descriptors leave 8 bytes, and 8 / 4 = 2.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t k = 0; k < count; ++k) {
          int one;
          std::memcpy(&one, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
          // One socket per message; any more are not ours to keep.
          if (received < 0)
            received = one;
          else
            ::close(one);
        }
      } else if (c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sameUser = cred.uid == ::geteuid();
      }
    }
    const bool whole = n >= 1 && static_cast<size_t>(n) <= kMaxNote + 1 && body[0] == 'N' &&
                       !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (received < 0 || !sameUser || !whole) {
      ++refused_;
      // The kernel has already installed the descriptor in this process, so a refused message
      // would leak it without this close.
      if (received >= 0) ::close(received);
      continue;
    }
    handler_(received, std::string(body + 1, static_cast<size_t>(n) - 1));
  }
}

}  // namespace remote
