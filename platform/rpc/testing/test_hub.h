// TestHub: a connectable object for the channel's tests. It offers one connection point for
// IID_ITestEvents (sinks answer it with their IDispatch) and broadcasts to the sinks in cookie
// order, waiting for each, as a part server does.
//
// Members (DISPID: behaviour):
//   1 Broadcast(value) -> calls DISPID 1 with value on every sink, in cookie order
//   2 Record(text)     -> appends text to the log
//   3 Log()            -> the log, entries joined with ";"
//   4 SinkCount()      -> number of connected sinks
#pragma once

#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/dispatch_object_base.h"
#include "platform/com/com_ptr.h"
#include "platform/com/connection_point.h"

namespace rpc::testing {

inline constexpr IID IID_ITestEvents = {0x5D7C0A12, 0x2B44, 0x4C1E, {0x9A, 0x31, 0x70, 0x12, 0x6E, 0x3D, 0x88, 0x0C}};

class TestHub final : public DispatchObjectBase<IDispatch, IConnectionPointContainer> {
 public:
  static ComPtr<IDispatch> Create();
  static int LiveCount();

  // IDispatch: no type information and no names (the base's defaults).
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // The sinks, by cookie (slot i has cookie i + 1; an empty slot is null).
  std::vector<ComPtr<IUnknown>> sinks;
  std::vector<std::string> log;

 private:
  TestHub();
  ~TestHub() override;
  // The hub's one connection point: it lives inside the hub and shares its count.
  class Point;
  Point* point_;
};

}  // namespace rpc::testing
