/*
 * Builds two exporters joined by a fake link and runs the Qt event loop by hand, since the link
 * delivers only from that loop. A test makes the pair, imports an object, then spins until the
 * effect it waits for is seen.
 */
#include "platform/rpc/testing/channel_pair.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace rpc::testing {

namespace {
// QCoreApplication keeps a reference to argc and uses argv throughout its life, so these must be
// static.
int g_argc = 1;
char g_arg0[] = "rpc_test";
char* g_argv[] = {g_arg0, nullptr};
}  // namespace

void EnsureApplication() {
  if (!QCoreApplication::instance()) new QCoreApplication(g_argc, g_argv);
}

bool SpinUntil(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    // The condition is tested before the clock, so it is tried at least once, even with a timeout
    // of 0.
    if (pred()) return true;
    if (timer.elapsed() >= timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
}

void SpinFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

ChannelPair::ChannelPair() {
  EnsureApplication();
  server = std::make_unique<ObjectExporter>(ObjectExporter::Listening::kNever);
  client = std::make_unique<ObjectExporter>(ObjectExporter::Listening::kNever);
  auto [a, b] = FakeTransport::CreatePair();
  // Plain pointers are taken before ownership moves into Attach, so the test can still steer each
  // transport.
  serverTransport = a.get();
  clientTransport = b.get();
  serverSide = server->Attach(std::move(a));
  clientSide = client->Attach(std::move(b));
  SpinUntil([&] { return serverSide->helloReceived() && clientSide->helloReceived(); });
}

ChannelPair::~ChannelPair() {
  client.reset();
  server.reset();
  // Deliveries already queued find their ends gone and do nothing.
  SpinFor(1);
}

// Writes the reference at the server's end and reads the same bytes at the client's, without
// sending a frame for it.
HRESULT ChannelPair::Import(IUnknown* object, REFIID iid, void** out) {
  WireWriter w;
  std::vector<uint64_t> credits;
  HRESULT hr = serverSide->WriteObject(&w, object, iid, &credits);
  if (FAILED(hr)) return hr;
  WireReader r(w.bytes());
  return clientSide->ReadObject(&r, iid, out);
}

}  // namespace rpc::testing
