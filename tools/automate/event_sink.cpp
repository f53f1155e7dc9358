#include "tools/automate/event_sink.h"

namespace {
int g_liveSinks = 0;
}

std::optional<std::string> MemberName(ITypeInfo* typeInfo, MEMBERID memid) {
  if (!typeInfo) return std::nullopt;
  BSTR name = nullptr;
  UINT count = 0;
  if (FAILED(typeInfo->GetNames(memid, &name, 1, &count)) || count == 0) return std::nullopt;
  BStr owned = BStr::Attach(name);
  return WideToUtf8(owned.view());
}

ComPtr<EventSink> EventSink::Create(const IID& sourceIid, ComPtr<ITypeInfo> sourceInfo, Handler handler) {
  return ComPtr<EventSink>::Attach(new EventSink(sourceIid, std::move(sourceInfo), std::move(handler)));
}

EventSink::EventSink(const IID& sourceIid, ComPtr<ITypeInfo> sourceInfo, Handler handler)
    : sourceIid_(sourceIid), sourceInfo_(std::move(sourceInfo)), handler_(std::move(handler)) {
  ++g_liveSinks;
}

EventSink::~EventSink() { --g_liveSinks; }

int EventSink::LiveCount() { return g_liveSinks; }

void* EventSink::QueryOther(REFIID riid) {
  if (riid == sourceIid_ && riid != GUID_NULL) return static_cast<IDispatch*>(this);
  return DispatchObjectBase<IDispatch>::QueryOther(riid);
}

HRESULT EventSink::Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams, VARIANT*, EXCEPINFO*,
                          UINT*) {
  if (!handler_) return S_OK;
  // The handler may drop the last outside reference (by ending the watch); keep this alive.
  ComPtr<EventSink> self(this);
  Event event;
  event.dispid = dispIdMember;
  event.name = MemberName(sourceInfo_.get(), dispIdMember);
  const UINT count = pDispParams ? pDispParams->cArgs : 0;
  if (count > 0 && !pDispParams->rgvarg) return S_OK;
  event.args.reserve(count);
  for (UINT i = 0; i < count; ++i) {
    // A by-reference argument is copied by value, so nothing points into the caller's memory.
    VARIANT copy;
    VariantInit(&copy);
    if (FAILED(VariantCopyInd(&copy, &pDispParams->rgvarg[count - 1 - i]))) VariantInit(&copy);
    event.args.push_back(OleVariant::Attach(&copy));
  }
  Handler handler = handler_;  // the handler may detach the sink while it runs
  handler(event);
  return S_OK;
}
