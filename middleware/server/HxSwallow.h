// Failures that a boundary of the server swallows on purpose, so that one
// application handler, receiver or connection cannot bring down the others,
// are still reported: each goes through LogSwallowed, which writes one line
// naming where it happened and what was raised.
#pragma once

#include <functional>
#include <string>

namespace hx {

/// Where swallowed failures are reported; by default one line on standard
/// error. Set it before the servers start (not synchronized with the calls).
void SetSwallowedLog(std::function<void(const std::string& line)> sink);

/// Reports the exception being handled; call it inside a catch block. Never
/// raises. Any thread.
void LogSwallowed(const char* where) noexcept;

}  // namespace hx
