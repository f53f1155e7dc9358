// The exceptions that the system's own code raises. A failure is an exception carrying a message
// (and a help context); the platform turns it into error information at the automation boundary
// and back into an exception in the proxy.
#pragma once

#include <exception>
#include <string>

#include "platform/com/hresult.h"

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, int helpContext = 0)
      : message_(std::move(message)), helpContext_(helpContext) {}

  const std::string& Message() const { return message_; }
  int HelpContext() const { return helpContext_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  int helpContext_;
};

// A failure of a variant operation: "Invalid variant type conversion", "Variant is not an array",
// "Variant array index out of bounds".
class EVariantError : public Exception {
 public:
  using Exception::Exception;
};

// A text that is not a number of the wanted kind (StrToInt, StrToFloat).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// An interface cast that the object refused.
class EIntfCastError : public Exception {
 public:
  using Exception::Exception;
};

// A failed COM call, carrying its HRESULT.
class EOleSysError : public Exception {
 public:
  EOleSysError(std::string message, HRESULT errorCode, int helpContext = 0)
      : Exception(std::move(message), helpContext), errorCode_(errorCode) {}

  HRESULT ErrorCode() const { return errorCode_; }

 private:
  HRESULT errorCode_;
};

// A failed automation call that came with error information from the server.
class EOleException : public EOleSysError {
 public:
  EOleException(std::string message, HRESULT errorCode, std::string source, std::string helpFile,
                int helpContext)
      : EOleSysError(std::move(message), errorCode, helpContext),
        source_(std::move(source)),
        helpFile_(std::move(helpFile)) {}

  const std::string& Source() const { return source_; }
  const std::string& HelpFile() const { return helpFile_; }

 private:
  std::string source_;
  std::string helpFile_;
};

// Removes trailing characters while the last one is a full stop or has a code of 32 or less.
std::string TrimTrailingStopsAndBlanks(std::string text);

// The message of a failure code with no description: the system's text (trimmed as above), or
// "OLE error %.8x" (eight upper-case hexadecimal digits, as the formatter writes %x) when the
// system has none.
std::string OleErrorMessage(HRESULT hr);
