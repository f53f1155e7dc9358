/*
 * Connects a handler to an object's events and undoes that on destruction. Connect picks the
 * connection point, through the class's type information or else by enumeration, then builds a
 * sink for that point's IID and advises it. The cookie Advise returns drives the teardown: while
 * it is 0 there is nothing to unadvise.
 */
#include "tools/automate/event_connection.h"

namespace {

Failure ConnectFailure(HRESULT code, std::string message) {
  Failure f;
  f.step = "connect the event sink";
  f.code = code;
  f.message = std::move(message);
  return f;
}

}  // namespace

Outcome<std::unique_ptr<EventConnection>> EventConnection::Connect(IUnknown* object, const ObjectTypes& types,
                                                                   EventSink::Handler handler) {
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer, container.put_void());
  if (FAILED(hr) || !container)
    return ConnectFailure(FAILED(hr) ? hr : E_NOINTERFACE, "the object has no events (no IConnectionPointContainer)");

  // Built early so that each failure return below releases whatever was gathered so far; with
  // cookie_ still 0, the destructor skips Unadvise.
  std::unique_ptr<EventConnection> connection(new EventConnection());
  ComPtr<ITypeInfo> sourceInfo = ImplementedType(types.classInfo.get(), IMPLTYPEFLAG_FDEFAULT, true);
  if (sourceInfo) {
    connection->iid_ = TypeGuid(sourceInfo.get());
    hr = container->FindConnectionPoint(connection->iid_, connection->point_.put());
    if (FAILED(hr) || !connection->point_)
      return ConnectFailure(FAILED(hr) ? hr : E_POINTER,
                            "the object has no connection point for its default source interface " +
                                TypeName(sourceInfo.get()) + " " + GuidToString(connection->iid_));
  } else {
    ComPtr<IEnumConnectionPoints> points;
    hr = container->EnumConnectionPoints(points.put());
    if (FAILED(hr) || !points) return ConnectFailure(FAILED(hr) ? hr : E_POINTER, "cannot list the object's connection points");
    ULONG fetched = 0;
    hr = points->Next(1, connection->point_.put(), &fetched);
    // Next answers S_FALSE, a success code, when the list is empty, so FAILED alone would miss
    // that case.
    if (hr != S_OK || fetched != 1 || !connection->point_)
      return ConnectFailure(CONNECT_E_NOCONNECTION, "the object has no connection points");
    hr = connection->point_->GetConnectionInterface(&connection->iid_);
    if (FAILED(hr)) return ConnectFailure(hr, "cannot read the connection point's interface");
    // The type information only supplies names here, so failing to find it does not fail the
    // connection.
    if (types.library) {
      ComPtr<ITypeInfo> info;
      if (SUCCEEDED(types.library->GetTypeInfoOfGuid(connection->iid_, info.put()))) sourceInfo = info;
    }
  }
  connection->name_ = TypeName(sourceInfo.get());

  connection->sink_ = EventSink::Create(connection->iid_, sourceInfo, std::move(handler));
  hr = connection->point_->Advise(connection->sink_->Unknown(), &connection->cookie_);
  if (FAILED(hr)) {
    // The destructor runs on this return and must not unadvise a connection that was never made.
    connection->cookie_ = 0;
    return ConnectFailure(hr, "Advise refused the sink");
  }
  return connection;
}

HRESULT EventConnection::Disconnect() {
  HRESULT hr = S_OK;
  if (cookie_ != 0 && point_) {
    hr = point_->Unadvise(cookie_);
    // Cleared even when Unadvise fails, so a second call, such as the destructor's after an
    // explicit Disconnect, does not unadvise again and returns S_OK.
    cookie_ = 0;
  }
  // Done whatever Unadvise returned: a server that still holds the sink then reaches no handler.
  if (sink_) sink_->Detach();
  return hr;
}

EventConnection::~EventConnection() {
  Disconnect();
  point_ = nullptr;
  sink_ = nullptr;
}
