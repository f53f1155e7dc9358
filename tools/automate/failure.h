// A failed step of automate (obtaining the object, resolving a name, a call, connecting the
// sink): the HRESULT and what the error information or the exception information said about it.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "platform/automation/dispatch.h"
#include "platform/com/hresult.h"

struct Failure {
  std::string step;         // what failed: "UsePart", "GetIDsOfNames(Foo)", "connect to Vantoro.PartServer"
  HRESULT code = E_FAIL;    // the failure's own code (the exception's scode on DISP_E_EXCEPTION)
  HRESULT invokeResult = S_OK;  // what Invoke returned, when that differs from code
  std::string source;       // UTF-8
  std::string description;  // UTF-8
  std::string message;      // automate's own account, when the failure carries no description
  int argument = 0;         // 1-based position of the argument a type or parameter error names; 0: none
};

// A value or the failure that kept it from being made.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// Takes the exception information an Invoke filled (running its deferred fill-in first) and
// frees its strings.
Failure FailureFromExcepInfo(std::string step, HRESULT invokeResult, EXCEPINFO* info);
// Fills source and description from the calling thread's error information, if there is any
// (taking it, as GetErrorInfo does).
void TakeThreadErrorInfo(Failure* failure);

// The text on standard error, one item per line:
//   automate: UsePart failed: Unknown part number X1.
//   hresult: 0x8000FFFF
//   text: Catastrophic failure
//   source: Vantoro.PartServer
//   description: Unknown part number X1.
// Items without a value are left out; "message:", "invoke:" and "argument:" follow when they
// apply.
void PrintFailure(std::ostream& err, const Failure& failure);
// The same as one JSON object {"step": ..., "hresult": "0x8000FFFF", "text": ..., "source": ...,
// "description": ...}, for session lines (items without a value left out likewise).
nlohmann::ordered_json FailureToJson(const Failure& failure);
