/*
 * Turns the exception being handled at a swallowing boundary into one line and hands it to the
 * sink set by SetSwallowedLog, or prints it to standard error when no sink is set.
 */
#include "HxSwallow.h"

#include <cstdio>
#include <exception>

namespace hx {

namespace {

// A function-local static is built on first use, so a sink set during static initialization is not
// lost.
std::function<void(const std::string&)>& Sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

void SetSwallowedLog(std::function<void(const std::string& line)> sink) { Sink() = std::move(sink); }

void LogSwallowed(const char* where) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      // Rethrowing is the only way to read the exception's text; a non-std exception, or no
      // current one, keeps "unknown exception".
      if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    const std::string line = std::string("Halvex: ") + where + ": " + what + " (ignored)";
    if (Sink())
      Sink()(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  } catch (...) {
    // Reporting itself failed (no memory): nothing more can be done here.
  }
}

}  // namespace hx
