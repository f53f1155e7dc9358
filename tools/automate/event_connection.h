// A sink connected to an object's default source interface for as long as the EventConnection
// lives.
//
// The source interface is the coclass's [default, source] interface when the class's type
// information can be found (object_types.h); otherwise the first connection point that
// IConnectionPointContainer::EnumConnectionPoints yields.
//
// Ownership and threads: owned by its command, on the apartment's thread. Destruction (or
// Disconnect) unadvises the sink and detaches it, so no event reaches the handler afterwards,
// and releases the point and the sink.
#pragma once

#include <memory>
#include <string>

#include "platform/com/connection_point.h"
#include "tools/automate/event_sink.h"
#include "tools/automate/failure.h"
#include "tools/automate/object_types.h"

class EventConnection {
 public:
  static Outcome<std::unique_ptr<EventConnection>> Connect(IUnknown* object, const ObjectTypes& types,
                                                           EventSink::Handler handler);
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;
  ~EventConnection();

  // Unadvises now; the result of Unadvise (S_OK when already done).
  HRESULT Disconnect();

  const IID& SourceIid() const { return iid_; }
  // The source interface's name, empty when its type information was not found.
  const std::string& SourceName() const { return name_; }

 private:
  EventConnection() = default;

  IID iid_ = GUID_NULL;
  std::string name_;
  ComPtr<IConnectionPoint> point_;
  ComPtr<EventSink> sink_;
  DWORD cookie_ = 0;
};
