// Dates as peers expect them: locale date patterns in Windows notation, and
// the local time as an OLE Automation date.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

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

TEST(OleDate, FormatsCalendarDatesAndTimesOfDay) {
  const struct {
    double ole;
    const char* text;
  } cases[] = {
      {0.0, "1899-12-30"},
      {2.0, "1900-01-01"},
      {60.0, "1900-02-28"},  // no 29 February 1900: the Gregorian calendar throughout
      {61.0, "1900-03-01"},
      {25569.0, "1970-01-01"},
      {36585.0, "2000-02-29"},
      {45000.5, "2023-03-15 12:00:00"},
      {45000.99999999, "2023-03-16"},  // rounds up to the next midnight
      {-1.25, "1899-12-29 06:00:00"},  // before day 0 the fraction still counts forward from midnight
      {std::nan(""), "invalid date"},
      {std::numeric_limits<double>::infinity(), "invalid date"},
      {4e6, "invalid date"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatOleDate(c.ole), c.text) << c.ole;
}

TEST(OleDate, CivilDaysRoundTripAcrossCenturiesAndLeapDays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1899, 12, 30), -kOleDateUnixEpochDays);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1) - DaysFromCivil(2000, 2, 28), 2) << "2000 is a leap year";
  EXPECT_EQ(DaysFromCivil(2100, 3, 1) - DaysFromCivil(2100, 2, 28), 1) << "2100 is not";
  for (int64_t day = -800000; day <= 800000; day += 997) {
    int64_t y;
    unsigned m, d;
    CivilFromDays(day, y, m, d);
    ASSERT_EQ(DaysFromCivil(y, m, d), day) << y << "-" << m << "-" << d;
  }
  EXPECT_DOUBLE_EQ(UnixSecondsToOleDate(86400.0 * 1.5), kOleDateUnixEpochDays + 1.5);
}

}  // namespace
}  // namespace hx
