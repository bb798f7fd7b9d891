// Dates as Halvex peers expect them: the short date pattern of the local
// locale in the notation of Windows date patterns ("M/d/yyyy"), local time as
// an OLE Automation date (days since 30 December 1899, the fraction being the
// time of day), and the calendar arithmetic behind both.
#pragma once

#include <cstdint>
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

/// Day 0 of OLE Automation dates, 30 December 1899, lies this many days
/// before the Unix epoch (1 January 1970).
constexpr int64_t kOleDateUnixEpochDays = 25569;

/// Unix time (seconds, as local or universal time the caller chooses) as an
/// OLE Automation date.
double UnixSecondsToOleDate(double seconds);

/// Days from 1 January 1970 to a date of the proleptic Gregorian calendar
/// (month 1..12, day 1..31); negative before 1970.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
/// The calendar date of a day counted from 1 January 1970.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

/// An OLE Automation date as "yyyy-mm-dd", with " hh:mm:ss" when the time of
/// day is not midnight; "invalid date" for values no calendar holds.
std::string FormatOleDate(double oleDate);

}  // namespace hx
