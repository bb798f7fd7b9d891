// Dates as Halvex peers expect them: the short date pattern of the local
// locale in the notation of Windows date patterns ("M/d/yyyy"), and
// local time as an OLE Automation date (days since 30 December 1899, the
// fraction being the time of day).
#pragma once

#include <string>

namespace hx {

/// The environment's short date pattern (LC_ALL, LC_TIME, LANG) converted to
/// the Windows notation; "M/d/yyyy" for the C and POSIX locales.
std::string ShortDateFormat();

/// Converts a strftime-style date pattern ("%m/%d/%Y") to the Windows
/// notation ("MM/dd/yyyy").
std::string DatePatternToWindows(const std::string& posixPattern);

/// The local date and time now as an OLE Automation date.
double NowAsOleDate();

}  // namespace hx
