// Exception classes of the middleware and the plain exception that property
// validation and data-type checks raise.
#pragma once

#include <stdexcept>
#include <string>

namespace hx {

/// The platform's plain exception: property validation, "Incompatible data type",
/// "Invalid name of buffer" and other fixed texts.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

/// Failures of the middleware itself. Operations that report as
/// "Halvex: <text> (<operation>)" build the message with Format().
class HxException : public Exception {
 public:
  explicit HxException(const std::string& message) : Exception(message) {}
  /// "Halvex: " + text + " (" + operation + ")".
  static HxException Format(const std::string& text, const std::string& operation) {
    return HxException("Halvex: " + text + " (" + operation + ")");
  }
};

/// Decoding would build more than its budget allows (THxDecodeBudget): the
/// input is refused as a whole. A kind of HxException, so that code which
/// treats every malformed input alike still does.
class EDecodeLimitError : public HxException {
 public:
  explicit EDecodeLimitError(const std::string& message) : HxException(message) {}
};

/// A stream could not deliver the bytes asked for (input ends inside a value).
class EReadError : public Exception {
 public:
  explicit EReadError(const std::string& message = "Stream read error") : Exception(message) {}
};

/// A stream could not take the bytes given to it.
class EWriteError : public Exception {
 public:
  explicit EWriteError(const std::string& message = "Stream write error") : Exception(message) {}
};

/// A variant value could not be converted to the kind asked for.
class EVariantError : public Exception {
 public:
  explicit EVariantError(const std::string& message) : Exception(message) {}
};

/// Text that does not hold a number of the kind asked for.
class EConvertError : public Exception {
 public:
  explicit EConvertError(const std::string& message) : Exception(message) {}
};

}  // namespace hx
