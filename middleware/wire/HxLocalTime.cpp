/*
 * Converts the locale's date pattern into Windows notation, gives the current local time as an OLE
 * Automation date, and formats such dates back as text. ShortDateFormat reads the LC_TIME date
 * pattern and passes it to DatePatternToWindows. NowAsOleDate shifts Unix time by the local UTC
 * offset before UnixSecondsToOleDate. FormatOleDate splits an OLE date into a day and seconds, and
 * CivilFromDays, the inverse of DaysFromCivil, gives the calendar date.
 */
#include "HxLocalTime.h"

#include <langinfo.h>
#include <locale.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace hx {

// Walks the pattern once, copying text outside conversions and mapping each conversion to a
// Windows token, so "%d.%m.%Y" becomes "dd.MM.yyyy".
std::string DatePatternToWindows(const std::string& posix) {
  std::string out;
  for (size_t i = 0; i < posix.size(); ++i) {
    char c = posix[i];
    // A lone '%' at the end of the pattern also takes this branch and is copied as it is.
    if (c != '%' || i + 1 >= posix.size()) {
      // Letters are quoted in Windows patterns; the separators in use are not.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        out += '\'';
        out += c;
        out += '\'';
      } else {
        out += c;
      }
      continue;
    }
    char f = posix[++i];
    // Modifiers such as "%Ey" or "%-d" are skipped, and the conversion after them is mapped as if
    // it stood bare.
    if (f == 'E' || f == 'O' || f == '-' || f == '_' || f == '0' || f == '^' || f == '#') {
      if (i + 1 >= posix.size()) break;  // a flag without its conversion
      f = posix[++i];
    }
    switch (f) {
      case 'd': out += "dd"; break;
      case 'e': out += "d"; break;
      case 'm': out += "MM"; break;
      case 'y': out += "yy"; break;
      case 'Y': out += "yyyy"; break;
      case 'C': out += "yy"; break;
      case 'b':
      case 'h': out += "MMM"; break;
      case 'B': out += "MMMM"; break;
      case 'a': out += "ddd"; break;
      case 'A': out += "dddd"; break;
      case 'D': out += "MM/dd/yy"; break;
      case 'F': out += "yyyy-MM-dd"; break;
      case '%': out += '%'; break;
      default: break;  // not part of a date: dropped
    }
  }
  return out;
}

std::string ShortDateFormat() {
  // The empty locale name takes the locale from the environment; if that fails, the C locale's
  // pattern is returned.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return "M/d/yyyy";
  std::string pattern = nl_langinfo_l(D_FMT, loc);
  std::string name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
  // Both strings were already copied into std::string, so the locale can be freed before they are
  // used.
  freelocale(loc);
  if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0 || pattern.empty())
    return "M/d/yyyy";
  return DatePatternToWindows(pattern);
}

double NowAsOleDate() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const time_t t = system_clock::to_time_t(now);
  std::tm local{};
  // tm_gmtoff is the local offset from UTC in seconds (3600 one hour east); adding it makes the
  // result local time rather than universal time.
  localtime_r(&t, &local);
  const double unixSeconds =
      static_cast<double>(duration_cast<microseconds>(now.time_since_epoch()).count()) / 1e6;
  return UnixSecondsToOleDate(unixSeconds + static_cast<double>(local.tm_gmtoff));
}

double UnixSecondsToOleDate(double seconds) {
  // 43200 seconds gives 25569.5, which is noon on 1 January 1970.
  return static_cast<double>(kOleDateUnixEpochDays) + seconds / 86400.0;
}

// Howard Hinnant's days-from-civil algorithm: years are counted in 400-year
// eras of 146097 days, March being the first month so that leap days fall last.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: (153*mp+2)/5 gives 0, 31, 61 for March, April, May. For
  // 1 January 1970 this gives y 1969, era 4, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that eras begin on an era boundary; day 0 traces to doe
  // 135080, yoe 369, doy 306, mp 10, which is 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // For mp 10 and 11, adding -9 wraps in unsigned arithmetic to 1 and 2 (January and February);
  // these belong to the following year.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

std::string FormatOleDate(double oleDate) {
  // Beyond three million days (about 8000 years) no calendar date is meant.
  if (!std::isfinite(oleDate) || std::fabs(oleDate) > 3e6) return "invalid date";
  double whole = std::trunc(oleDate);
  // For negative dates the fraction still counts forward from midnight: -1.25 is day -1 at 06:00,
  // which is 29 December 1899.
  double fraction = std::fabs(oleDate - whole);
  int64_t seconds = static_cast<int64_t>(std::llround(fraction * 86400.0));
  int64_t day = static_cast<int64_t>(whole);
  // Rounding can reach a whole day (0.9999999 rounds to 86400 s); this rolls over to the next day,
  // away from zero, at 00:00:00.
  if (seconds >= 86400) {
    seconds -= 86400;
    day += oleDate < 0 ? -1 : 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(day - kOleDateUnixEpochDays, y, m, d);
  char text[48];
  if (seconds == 0) {
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace hx
