// automate's event sink: an IDispatch of its own that a connection point calls for each event.
// It answers IUnknown, IDispatch and the source interface's IID, copies each call's arguments
// into declaration order (slot k of the parameters is argument count - 1 - k) and hands the
// event to its handler. Every Invoke answers S_OK.
//
// The sink offers no type information (GetTypeInfoCount gives 0), so the channel serves it as a
// plain dispatch interface. Names come from the source interface's type information when the
// creator has it.
//
// Ownership and threads: reference counted, created with one reference for its creator; it
// belongs to the apartment's thread. Detach() drops the handler, so a sink the server still holds
// after the creator is done (an Unadvise that failed) stays alive but does nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/dispatch_object_base.h"
#include "platform/automation/ole_variant.h"
#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"

struct Event {
  DISPID dispid = DISPID_UNKNOWN;
  std::optional<std::string> name;  // from the type information; none without it
  std::vector<OleVariant> args;     // declaration order
};

class EventSink final : public DispatchObjectBase<IDispatch> {
 public:
  using Handler = std::function<void(const Event&)>;

  // sourceInfo may be null (names are then unknown).
  static ComPtr<EventSink> Create(const IID& sourceIid, ComPtr<ITypeInfo> sourceInfo, Handler handler);
  // Sinks that exist, for tests that check nothing is left behind.
  static int LiveCount();

  void Detach() { handler_ = nullptr; }
  IUnknown* Unknown() { return static_cast<IDispatch*>(this); }

  // IDispatch: the defaults of DispatchObjectBase (no type information, no names), and
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  EventSink(const IID& sourceIid, ComPtr<ITypeInfo> sourceInfo, Handler handler);
  ~EventSink() override;

  // The source interface, answered with IDispatch (unless it is GUID_NULL).
  void* QueryOther(REFIID riid) override;

  IID sourceIid_;
  ComPtr<ITypeInfo> sourceInfo_;
  Handler handler_;
};

// The name of member memid in typeInfo, or none.
std::optional<std::string> MemberName(ITypeInfo* typeInfo, MEMBERID memid);
