// EDatabaseError: the failure that the database components raise. Its message is shown to the
// user as it is (it travels to clients as the error description), so every text names the table,
// field or directory it is about.
#pragma once

#include <string>

#include "platform/com/exception.h"
#include "platform/com/result.h"

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Raises the error of a failed platform result as an EDatabaseError with the same message.
inline void CheckDb(const Result<void>& result) {
  if (!result.ok()) throw EDatabaseError(result.error().message);
}

template <class T>
T CheckDb(Result<T> result) {
  if (!result.ok()) throw EDatabaseError(result.error().message);
  return std::move(result).value();
}
