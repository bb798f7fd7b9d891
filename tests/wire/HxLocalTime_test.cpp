// Dates as peers expect them: locale date patterns in Windows notation, and
// the local time as an OLE Automation date.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "HxLocalTime.h"

namespace hx {
namespace {

TEST(DateFormat, PosixPatternsBecomeWindowsPatterns) {
  const struct {
    const char* posix;
    const char* windows;
  } cases[] = {
      {"%m/%d/%Y", "MM/dd/yyyy"},  // en_US
      {"%d.%m.%Y", "dd.MM.yyyy"},  // de_DE
      {"%Y-%m-%d", "yyyy-MM-dd"},  // ISO, sv_SE
      {"%d/%m/%y", "dd/MM/yy"},    // en_GB with a short year
      {"%e/%m/%Y", "d/MM/yyyy"},
      {"%D", "MM/dd/yy"},
      {"%Y년 %m월 %d일", "yyyy년 MM월 dd일"},  // bytes that are not letters stay as they are
      {"%a %d %b %Y", "ddd dd MMM yyyy"},
      {"%Ey", "yy"},  // modifiers are dropped
      {"%", "%"},     // a lone percent sign at the end stays literal
  };
  for (const auto& c : cases) EXPECT_EQ(DatePatternToWindows(c.posix), c.windows) << c.posix;
}

TEST(DateFormat, ThePosixLocaleGivesTheUsualUSPattern) {
  // The environment decides; the C and POSIX locales give the pattern peers
  // know best.
  const char* saved = std::getenv("LC_ALL");
  const std::string old = saved ? saved : "";
  for (const char* name : {"C", "POSIX"}) {
    setenv("LC_ALL", name, 1);
    EXPECT_EQ(ShortDateFormat(), "M/d/yyyy") << name;
  }
  if (saved) {
    setenv("LC_ALL", old.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST(ServerTime, NowIsTheLocalTimeAsAnOleDate) {
  const double ole = NowAsOleDate();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Whole days since 30 December 1899 agree with the local calendar date.
  std::tm epoch{};
  epoch.tm_year = -1;  // 1899
  epoch.tm_mon = 11;
  epoch.tm_mday = 30;
  epoch.tm_hour = 12;
  std::tm today = local;
  today.tm_hour = 12;
  today.tm_min = today.tm_sec = 0;
  const double days = std::difftime(timegm(&today), timegm(&epoch)) / 86400.0;
  EXPECT_NEAR(ole, days + (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0, 5.0 / 86400.0);
}

}  // namespace
}  // namespace hx
