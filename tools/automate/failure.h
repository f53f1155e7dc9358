// A failed step of automate (obtaining the object, resolving a name, a call, connecting the
// sink): the HRESULT and what the error information or the exception information said about it.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "platform/automation/dispatch.h"
#include "platform/com/hresult.h"

struct Failure {
  std::string step;         // what failed: "UsePart", "GetIDsOfNames(Foo)", "connect to Vantoro.PartServer"
  HRESULT code = E_FAIL;    // the failure's own code (the exception's scode on DISP_E_EXCEPTION)
  HRESULT invokeResult = S_OK;  // what Invoke returned, when that differs from code
  std::string source;       // UTF-8
  std::string description;  // UTF-8
  int argument = 0;         // 1-based position of the argument a type or parameter error names; 0: none
};

// Takes the exception information an Invoke filled (running its deferred fill-in first) and
// frees its strings.
Failure FailureFromExcepInfo(std::string step, HRESULT invokeResult, EXCEPINFO* info);
// Fills source and description from the calling thread's error information, if there is any
// (taking it, as GetErrorInfo does).
void TakeThreadErrorInfo(Failure* failure);

// The text on standard error, one item per line:
//   automate: UsePart failed
//   hresult: 0x8000FFFF
//   text: Catastrophic failure
//   source: Vantoro.PartServer
//   description: Unknown part number X1.
// Items without a value are left out; "invoke:" and "argument:" follow when they apply.
void PrintFailure(std::ostream& err, const Failure& failure);
// The same as one JSON object {"step": ..., "hresult": "0x8000FFFF", "text": ..., "source": ...,
// "description": ...}, for session lines.
nlohmann::json FailureToJson(const Failure& failure);
