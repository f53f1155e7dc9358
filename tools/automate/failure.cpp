/*
 * Gathers what COM reports about a failure and renders it as text or JSON. A Failure is filled
 * from an EXCEPINFO or from the thread's error information, and both renderers then apply the same
 * tests for which items to leave out.
 */
#include "tools/automate/failure.h"

#include "platform/automation/error_info.h"

namespace {

std::string Utf8(BSTR text) { return WideToUtf8(BstrView(text)); }

}  // namespace

Failure FailureFromExcepInfo(std::string step, HRESULT invokeResult, EXCEPINFO* info) {
  Failure f;
  f.step = std::move(step);
  f.code = invokeResult;
  if (!info) return f;
  // A server may postpone filling in the strings until asked, so this has to run before they are
  // read.
  if (info->pfnDeferredFillIn) info->pfnDeferredFillIn(info);
  f.source = Utf8(info->bstrSource);
  f.description = Utf8(info->bstrDescription);
  // The exception's own code says more than DISP_E_EXCEPTION; a bare wCode has no HRESULT.
  if (FAILED(info->scode)) {
    // If Invoke returned DISP_E_EXCEPTION (0x80020009) with scode 0x8000FFFF, code becomes
    // 0x8000FFFF and invokeResult keeps 0x80020009. With scode 0, code stays 0x80020009 and
    // invokeResult stays S_OK.
    f.code = info->scode;
    f.invokeResult = invokeResult;
  }
  // Only after the strings have been copied into f, since this frees them.
  ClearExcepInfo(info);
  return f;
}

void TakeThreadErrorInfo(Failure* failure) {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo answers S_FALSE when the thread has none, hence the comparison with S_OK; the
  // failure's fields then stay as they were.
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return;
  BStr source, description;
  if (SUCCEEDED(info->GetSource(source.put()))) failure->source = WideToUtf8(source.view());
  if (SUCCEEDED(info->GetDescription(description.put()))) failure->description = WideToUtf8(description.view());
}

void PrintFailure(std::ostream& err, const Failure& f) {
  // The server's own words first: a refusal reads as what it is before its code and the code's text.
  err << "automate: " << f.step << " failed" << (f.description.empty() ? "" : ": " + f.description) << "\n";
  err << "hresult: " << HResultHex(f.code) << "\n";
  std::string text = SystemMessage(f.code);
  if (!text.empty()) err << "text: " << text << "\n";
  if (!f.source.empty()) err << "source: " << f.source << "\n";
  if (!f.description.empty()) err << "description: " << f.description << "\n";
  if (!f.message.empty()) err << "message: " << f.message << "\n";
  // S_OK is the default and means no separate Invoke result was recorded.
  if (f.invokeResult != S_OK && f.invokeResult != f.code) {
    std::string invokeText = SystemMessage(f.invokeResult);
    err << "invoke: " << HResultHex(f.invokeResult) << (invokeText.empty() ? "" : " " + invokeText) << "\n";
  }
  if (f.argument > 0) err << "argument: " << f.argument << "\n";
  err.flush();
}

nlohmann::ordered_json FailureToJson(const Failure& f) {
  // The ordered type keeps the keys in insertion order, so step and hresult come first.
  nlohmann::ordered_json j{{"step", f.step}, {"hresult", HResultHex(f.code)}};
  if (std::string text = SystemMessage(f.code); !text.empty()) j["text"] = text;
  if (!f.source.empty()) j["source"] = f.source;
  if (!f.description.empty()) j["description"] = f.description;
  if (!f.message.empty()) j["message"] = f.message;
  if (f.invokeResult != S_OK && f.invokeResult != f.code) j["invoke"] = HResultHex(f.invokeResult);
  if (f.argument > 0) j["argument"] = f.argument;
  return j;
}
