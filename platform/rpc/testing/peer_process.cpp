/*
 * Starts a child program, reads its output until it reports ready, and turns the values it printed
 * into interface pointers. The constructor does all the reading, so values_ is filled and ready()
 * is decided before a Get can run. Signals and kills act on the same process, and destruction ends
 * it if it still runs.
 */
#include "platform/rpc/testing/peer_process.h"

#include <csignal>

#include <cstdio>
#include <cstdlib>

#include "platform/rpc/testing/channel_pair.h"

namespace rpc::testing {

std::string PeerPath(const std::string& program) {
  const char* build = std::getenv("VANTORO_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/" + program;
}

Peer::Peer(const std::string& path, const QStringList& args) : path_(path) {
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(QString::fromStdString(path_), args);
  ready_ = SpinUntil(
               [&] {
                 while (process_.canReadLine()) {
                   std::string line = process_.readLine().trimmed().toStdString();
                   if (line == "ready") return true;
                   auto space = line.find(' ');
                   if (space != std::string::npos) values_[line.substr(0, space)] = line.substr(space + 1);
                 }
                 // An early exit also ends the wait, instead of using up the ten seconds; the
                 // state check after it then leaves ready_ false.
                 return process_.state() == QProcess::NotRunning;
               },
               10000) &&
           process_.state() == QProcess::Running;
  if (!ready_) std::fprintf(stderr, "peer %s did not get ready (exit code %d)\n", path_.c_str(), process_.exitCode());
}

Peer::~Peer() {
  if (process_.state() != QProcess::NotRunning) {
    process_.closeWriteChannel();
    if (!SpinUntil([&] { return process_.state() == QProcess::NotRunning; }, 5000)) process_.kill();
    process_.waitForFinished(2000);
  }
}

void Peer::KillHard() {
  process_.kill();
  process_.waitForFinished(5000);
}

void Peer::Signal(int signal) {
  // The id is 0 when nothing runs, and kill with 0 would signal this process's own group.
  if (process_.processId() > 0) ::kill(static_cast<pid_t>(process_.processId()), signal);
}

HRESULT Peer::Get(const std::string& key, REFIID iid, void** out) {
  *out = nullptr;
  std::vector<uint8_t> bytes;
  if (!MarshalledReferenceFromText(value(key), &bytes)) return E_INVALIDARG;
  return CoUnmarshalInterface(bytes, iid, out);
}

}  // namespace rpc::testing
