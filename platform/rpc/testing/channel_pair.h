// ChannelPair: two apartments in one process joined by a FakeTransport pair — the test bed of the
// channel's unit tests. "server" and "client" are only names: either side may export objects.
#pragma once

#include <functional>
#include <memory>

#include "platform/com/com_ptr.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/testing/fake_transport.h"

namespace rpc::testing {

// Makes the process's QCoreApplication when there is none.
void EnsureApplication();
// Runs the event loop until pred() holds or timeoutMs pass; true when it held.
bool SpinUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
// Runs the event loop for a while (for "nothing happens" checks).
void SpinFor(int ms);

class ChannelPair {
 public:
  ChannelPair();
  ~ChannelPair();

  // Hands the server's object to the client as a reference inside a message would.
  HRESULT Import(IUnknown* object, REFIID iid, void** out);
  template <class T>
  ComPtr<T> Import(IUnknown* object) {
    ComPtr<T> result;
    Import(object, IidOf<T>(), result.put_void());
    return result;
  }

  std::unique_ptr<ObjectExporter> server;
  std::unique_ptr<ObjectExporter> client;
  std::shared_ptr<Connection> serverSide;  // the server's end
  std::shared_ptr<Connection> clientSide;  // the client's end
  FakeTransport* serverTransport = nullptr;  // what the server sends
  FakeTransport* clientTransport = nullptr;  // what the client sends
};

}  // namespace rpc::testing
