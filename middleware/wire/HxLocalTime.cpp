#include "HxLocalTime.h"

#include <langinfo.h>
#include <locale.h>

#include <chrono>
#include <ctime>

namespace hx {

std::string DatePatternToWindows(const std::string& posix) {
  std::string out;
  for (size_t i = 0; i < posix.size(); ++i) {
    char c = posix[i];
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
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return "M/d/yyyy";
  std::string pattern = nl_langinfo_l(D_FMT, loc);
  std::string name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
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
  localtime_r(&t, &local);
  const double unixSeconds =
      static_cast<double>(duration_cast<microseconds>(now.time_since_epoch()).count()) / 1e6;
  const double localSeconds = unixSeconds + static_cast<double>(local.tm_gmtoff);
  // 25569 days lie between 30 December 1899 and 1 January 1970.
  return 25569.0 + localSeconds / 86400.0;
}

}  // namespace hx
