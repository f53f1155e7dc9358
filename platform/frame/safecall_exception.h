// The one crossing from the system's exceptions to COM results at the automation boundary.
//
// An automation method runs its body inside a guard; a failure raised in the body becomes the
// method's result and the calling thread's error information:
//   - interface identifier: the interface the method belongs to (the object's error interface);
//   - source: the object's ProgID;
//   - description: the failure's message;
//   - help context: the failure's help context; no help file;
//   - result: the failure's own code when it is a failed COM call (EOleSysError) with a negative
//     code, E_UNEXPECTED for every other failure.
// When the error information object cannot be made the result is E_UNEXPECTED and the thread's
// error information is left as it was.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

// Turns the failure e into error information and a result, as described above. A std::exception
// that is not one of the system's own gives its what() as description; anything else an empty one.
HRESULT HandleSafeCallException(std::exception_ptr e, REFIID errorIid, std::string_view source);

// Runs body and returns S_OK (or the HRESULT body returns); any failure it raises is turned into
// a result by HandleSafeCallException. Never lets an exception escape.
template <class Body>
HRESULT SafeCall(REFIID errorIid, std::string_view source, Body&& body) noexcept {
  try {
    if constexpr (std::is_same_v<decltype(body()), HRESULT>) {
      return body();
    } else {
      body();
      return S_OK;
    }
  } catch (...) {
    return HandleSafeCallException(std::current_exception(), errorIid, source);
  }
}
