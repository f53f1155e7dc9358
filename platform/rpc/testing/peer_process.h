// Peer: one peer process for the process tests and benchmarks: rpc_test_peer unless another
// program is named (a peer's main is built with peer_main.h). It is started with the given
// arguments; its "key value" lines up to "ready" are kept. Destroying it closes its standard
// input (the peer ends its apartment and exits), killing it after a bounded wait.
#pragma once

#include <QProcess>
#include <QStringList>
#include <map>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/rpc/marshal.h"

namespace rpc::testing {

// $VANTORO_BUILD_DIR/tests/<program>.
std::string PeerPath(const std::string& program = "rpc_test_peer");

class Peer {
 public:
  explicit Peer(const QStringList& args) : Peer(PeerPath(), args) {}
  Peer(const std::string& path, const QStringList& args);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ready() const { return ready_; }
  std::string value(const std::string& key) { return values_[key]; }
  // SIGKILL, and waits for the end.
  void KillHard();
  // Sends a signal (SIGSTOP, SIGCONT) to the peer.
  void Signal(int signal);
  // Unmarshals the reference printed under key.
  HRESULT Get(const std::string& key, REFIID iid, void** out);
  template <class T>
  ComPtr<T> Get(const std::string& key, REFIID iid) {
    ComPtr<T> result;
    Get(key, iid, result.put_void());
    return result;
  }

 private:
  std::string path_;
  QProcess process_;
  bool ready_ = false;
  std::map<std::string, std::string> values_;
};

}  // namespace rpc::testing
