// The rules of bans and of password guessing, apart from the network: the
// throttle's two counts on a clock of the test's own, the ban list with
// what each user was seen from, and the "BANS" and "@UNBAN" payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BanList.h"
#include "Classroom.h"
#include "HalvexBase.h"
#include "HxUserBase.h"
#include "LoginThrottle.h"

namespace lumora::test {
namespace {

using namespace std::chrono_literals;
using hx::Variant;
using Gate = TLoginThrottle::TTeacherGate;

// ---- The throttle ------------------------------------------------------------------------

/// Wrong log-ins of one kind, one a second from t0 + 10 s, each from its
/// own key key0, key1, ... or all from the same key.
struct Series {
  // How many wrong log-ins the series sends; 0 sends none.
  int count = 0;
  std::string key;
  // When set, the index is appended to the key, so twenty log-ins come from k0..k19 instead of
  // twenty times from one key.
  bool distinct = false;
  // Seconds between two log-ins; with 4, twenty log-ins span t0+10..t0+86 s, more than the minute
  // the bound covers.
  int step = 1;
};

// Each case replays wrong log-ins on a fresh throttle, then asks both the teacher's gate and the
// student count at `asked`. For example, "... for the ban's time" sends ten wrong passwords from
// key "a" at t0+10..t0+19 s and asks at t0+319 s, 300 s after the tenth, when the key is checked
// again.
TEST(LoginThrottle, TheTeachersPasswordIsCountedApartAndBoundedOverAllAddresses) {
  // A default time point: every time in the cases is an offset in seconds from it.
  const TLoginThrottle::Clock::time_point t0{};
  struct Case {
    const char* what;
    Series teacher;  // wrong teacher's passwords
    Series student;  // wrong student log-ins
    // Addresses passed to TeacherAccepted before asking; the first one is also the address the
    // gate is asked from.
    std::vector<std::string> known;
    // The teacher's log-in asked about.
    std::string prefix;
    // Passed to TeacherGate as the flag for the server's own machine.
    bool ownMachine;
    // Offset from t0 at which TeacherGate and Banned are asked.
    std::chrono::seconds asked;
    // The gate's expected answer for `prefix`.
    Gate gate;
    bool studentBanned;  // the student count refuses `prefix` then
  };
  // In "the bound passes with the minute", twenty keys fail at t0+10..t0+29 s; asked at t0+89 s,
  // the gate is Check again.
  const Case cases[] = {
      {"nine from one key are not enough", {9, "a"}, {}, {}, "a", false, 30s, Gate::Check, false},
      {"ten from one key refuse the teacher's name there", {10, "a"}, {}, {}, "a", false, 30s, Gate::RefusedByKey,
       false},
      {"... and nowhere else", {10, "a"}, {}, {}, "b", false, 30s, Gate::Check, false},
      {"... for the ban's time", {10, "a"}, {}, {}, "a", false, 19s + 300s, Gate::Check, false},
      {"the server's own machine is always checked", {10, "a"}, {}, {}, "a", true, 30s, Gate::Check, false},
      {"an address the teacher used is always checked", {10, "a"}, {}, {"10.0.0.7"}, "a", false, 30s, Gate::Check,
       false},
      {"twenty from twenty keys reach the bound", {20, "k", true}, {}, {}, "new", false, 30s, Gate::RefusedByBound,
       false},
      {"nineteen do not", {19, "k", true}, {}, {}, "new", false, 30s, Gate::Check, false},
      {"the bound is over a minute", {20, "k", true, 4}, {}, {}, "new", false, 90s, Gate::Check, false},
      {"the bound passes with the minute", {20, "k", true}, {}, {}, "new", false, 29s + 60s, Gate::Check, false},
      {"over the bound, the server's machine is checked", {20, "k", true}, {}, {}, "new", true, 30s, Gate::Check,
       false},
      {"over the bound, a known address is checked", {20, "k", true}, {}, {"10.0.0.7"}, "new", false, 30s,
       Gate::Check, false},
      {"wrong teacher's passwords never refuse a student", {10, "a"}, {}, {}, "a", false, 30s, Gate::RefusedByKey,
       false},
      {"wrong student log-ins never refuse the teacher's name", {}, {10, "a"}, {}, "a", false, 30s, Gate::Check,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLoginThrottle throttle;
    int keyRefusals = 0, boundsReached = 0;
    for (int i = 0; i < c.teacher.count; ++i) {
      // Either the same key each time, or the key with its index appended.
      const std::string key = c.teacher.key + (c.teacher.distinct ? std::to_string(i) : std::string());
      // The i-th log-in happens at t0 + 10 + i*step seconds.
      const TLoginThrottle::TTeacherCount count =
          throttle.TeacherRefused(key, t0 + std::chrono::seconds(10 + i * c.teacher.step));
      // Counts how many calls report each refusal; 270 expects at most one of each per case.
      keyRefusals += count.keyRefused ? 1 : 0;
      boundsReached += count.boundReached ? 1 : 0;
    }
    // Student refusals go through Refused, one a second from t0+10 s, and never touch the
    // teacher's counts.
    for (int i = 0; i < c.student.count; ++i) throttle.Refused(c.student.key, t0 + std::chrono::seconds(10 + i));
    for (const std::string& address : c.known) throttle.TeacherAccepted(address);
    const std::string address = c.known.empty() ? "10.0.0.9" : c.known.front();
    EXPECT_EQ(throttle.TeacherGate(c.prefix, address, c.ownMachine, t0 + c.asked), c.gate);
    EXPECT_EQ(throttle.Banned(c.prefix, t0 + c.asked), c.studentBanned);
    // Each count's refusal starts once, so that it is logged once.
    EXPECT_EQ(keyRefusals, !c.teacher.distinct && c.teacher.count >= 10 ? 1 : 0);
    // With step 4 no minute holds twenty failures, so the bound is never reached.
    EXPECT_EQ(boundsReached, c.teacher.distinct && c.teacher.count >= 20 && c.teacher.step == 1 ? 1 : 0);
  }
}

TEST(LoginThrottle, SettingsSwitchEachCountOff) {
  const TLoginThrottle::Clock::time_point t0{};
  // Every time here is t0 plus one or two seconds.
  TLoginThrottleSettings noBound;
  // A teacherGuesses of 0 switches off the bound over all addresses.
  noBound.teacherGuesses = 0;
  TLoginThrottle unbounded(noBound);
  // Fifty keys failing at the same instant would be far over the default bound of twenty.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(unbounded.TeacherRefused("k" + std::to_string(i), t0 + 1s).boundReached);
  EXPECT_EQ(unbounded.TeacherGate("new", "10.0.0.9", false, t0 + 2s), Gate::Check);

  TLoginThrottleSettings perKeyOff;
  // A failures value of 0 switches off the per-key count.
  perKeyOff.failures = 0;
  TLoginThrottle bounded(perKeyOff);
  // Nineteen failures from one key: no key refusal, and the bound not yet reached.
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(bounded.TeacherRefused("a", t0 + 1s).keyRefused);
  EXPECT_EQ(bounded.TeacherGate("a", "10.0.0.9", false, t0 + 2s), Gate::Check);
  // The twentieth failure reaches the bound even though every failure came from "a": the bound
  // counts each failure, not each key.
  EXPECT_TRUE(bounded.TeacherRefused("a", t0 + 1s).boundReached) << "the bound over all addresses stays on";
  EXPECT_EQ(bounded.TeacherGate("a", "10.0.0.9", false, t0 + 2s), Gate::RefusedByBound);
}

TEST(LoginThrottle, KeepsTheMostRecentKnownAddresses) {
  const TLoginThrottle::Clock::time_point t0{};
  TLoginThrottle throttle;
  // Twenty distinct keys within one second put the throttle over the bound.
  for (int i = 0; i < 20; ++i) throttle.TeacherRefused("k" + std::to_string(i), t0 + 1s);
  for (size_t i = 0; i <= TLoginThrottle::kMaxKnownAddresses; ++i) throttle.TeacherAccepted("10.0.1." + std::to_string(i));
  // The first accepted address is no longer known, so the gate falls back to the bound.
  EXPECT_EQ(throttle.TeacherGate("p", "10.0.1.0", false, t0 + 2s), Gate::RefusedByBound) << "the oldest went";
  EXPECT_EQ(throttle.TeacherGate("p", "10.0.1.1", false, t0 + 2s), Gate::Check);
}

// ---- The ban list -----------------------------------------------------------------------------

class BanListTest : public ::testing::Test {
 protected:
  // Each call makes a new user of the same server.
  std::shared_ptr<hx::ThxUser> NewUser() { return std::make_shared<hx::ThxUser>(&server, nullptr); }
  hx::THalvex server;
  TBanList bans;
};

TEST_F(BanListTest, ABanTakesTheNameAndEveryAddressTheUserWasSeenFrom) {
  auto ann = NewUser();
  auto bob = NewUser();
  bans.Seen(ann, "10.0.0.3");
  bans.Seen(ann, "10.0.0.3");          // its audio connection, same address
  bans.Seen(ann, "2001:db8:1:2::/64");  // an audio connection from elsewhere
  bans.Seen(bob, "10.0.0.4");
  // Ban takes the user, its name and the address it is banned from, and returns the new entry.
  std::optional<TBanEntry> ban = bans.Ban(ann.get(), "ann", "10.0.0.3");
  ASSERT_TRUE(ban);
  // The first ban is numbered 1, and its addresses are listed in the order they were seen, each
  // once.
  EXPECT_EQ(*ban, (TBanEntry{1, "ann", {"10.0.0.3", "2001:db8:1:2::/64"}}));

  const struct {
    const char* name;
    const char* key;
    bool refused;
  } logins[] = {
      {"ann", "10.0.0.9", true},           // the name, from anywhere
      {"ANN", "10.0.0.9", true},           // in any letter case
      {"carl", "10.0.0.3", true},          // any name from a seen address
      {"carl", "2001:db8:1:2::/64", true},
      {"bob", "10.0.0.4", false},          // a classmate is not taken
      {"anna", "10.0.0.9", false},
  };
  // Refusing returns an entry only when it refuses; "anna" shows that the name must match whole,
  // apart from letter case.
  for (const auto& l : logins) EXPECT_EQ(bans.Refusing(l.name, l.key).has_value(), l.refused) << l.name << " " << l.key;

  // Lifted by its number; numbers are not reused.
  EXPECT_FALSE(bans.Lift(2));
  // Lift returns the entry it removed.
  EXPECT_EQ(bans.Lift(1), ban);
  EXPECT_FALSE(bans.Refusing("ann", "10.0.0.3"));
  // Number 1 is free again, yet the next ban gets 2.
  EXPECT_EQ(bans.Ban(bob.get(), "bob", "10.0.0.4")->number, 2u);
}

TEST_F(BanListTest, WhatAUserWasSeenFromEndsWithItsStay) {
  auto ann = NewUser();
  bans.Seen(ann, "10.0.0.3");
  bans.Seen(ann, "10.0.0.5");
  // Forget drops what ann was seen from, so her ban holds only the address given to Ban.
  bans.Forget(ann.get());
  EXPECT_EQ(bans.Ban(ann.get(), "ann", "10.0.0.3")->addresses, std::vector<std::string>{"10.0.0.3"});

  // Stopping the servers forgets every stay, and keeps the bans.
  auto bob = NewUser();
  bans.Seen(bob, "10.0.0.6");
  // ForgetSeen clears every user's addresses at once, while the bans already made remain.
  bans.ForgetSeen();
  EXPECT_EQ(bans.Ban(bob.get(), "bob", "10.0.0.4")->addresses, std::vector<std::string>{"10.0.0.4"});
  EXPECT_EQ(bans.List().size(), 2u);

  // Users that went without a word are not kept for good.
  for (int i = 0; i < 1000; ++i) bans.Seen(NewUser(), "10.3.0.1");
  // A thousand users, each seen once and never forgotten, must leave fewer than 200 entries.
  EXPECT_LT(bans.SeenCount(), 200u);

  // A user seen from many addresses keeps the first kMaxBanAddresses.
  auto carl = NewUser();
  for (int i = 0; i < 40; ++i) bans.Seen(carl, "10.1.0." + std::to_string(i));
  // Forty seen addresses plus the one passed to Ban still give exactly kMaxBanAddresses.
  EXPECT_EQ(bans.Ban(carl.get(), "carl", "10.2.0.1")->addresses.size(), kMaxBanAddresses);
}

TEST_F(BanListTest, TheListIsBounded) {
  auto user = NewUser();
  // kMaxBans bans, all of one user under different names, each succeed.
  for (size_t i = 0; i < kMaxBans; ++i) ASSERT_TRUE(bans.Ban(user.get(), "u" + std::to_string(i), "10.0.0.1"));
  // The next ban is refused and nothing is added.
  EXPECT_FALSE(bans.Ban(user.get(), "one more", "10.0.0.2"));
  EXPECT_EQ(bans.List().size(), kMaxBans);
}

// ---- The payloads -------------------------------------------------------------------------------

TEST(BanPayloads, RoundTripAndRefusals) {
  // bob's entry has no addresses and number 4: gaps in the numbers and empty address lists both
  // read back unchanged.
  const std::vector<TBanEntry> list = {{1, "ann", {"10.0.0.3", "2001:db8:1:2::/64"}}, {4, "bob", {}}};
  EXPECT_EQ(ReadBanList(MakeBanList(list)), list);
  // An empty list reads back as an empty vector, not as a failure.
  EXPECT_EQ(ReadBanList(MakeBanList({})), std::vector<TBanEntry>{});
  EXPECT_EQ(ReadUnban(MakeUnban(7)), 7u);

  // Builds a list holding one entry of three values: number, name, addresses.
  auto entry = [](Variant number, Variant name, Variant addresses) {
    return Variant::ArrayOf({Variant::ArrayOf({std::move(number), std::move(name), std::move(addresses)})});
  };
  const Variant noAddresses = Variant::ArrayOf({});
  // One address over the limit, and below it one ban over the limit.
  std::vector<Variant> tooManyAddresses(kMaxBanAddresses + 1, Variant("10.0.0.1"));
  std::vector<Variant> tooManyBans(kMaxBans + 1, Variant::ArrayOf({Variant(1), Variant("x"), noAddresses}));
  const struct {
    const char* what;
    Variant payload;
  } badLists[] = {
      {"not an array", Variant("ann")},
      {"null", Variant::Null()},
      {"a byte array", Variant::ByteArray(std::vector<uint8_t>{1, 2, 3})},
      {"an entry that is not an array", Variant::ArrayOf({Variant(1)})},
      {"an entry of two", Variant::ArrayOf({Variant::ArrayOf({Variant(1), Variant("ann")})})},
      {"a number 0", entry(Variant(0), Variant("ann"), noAddresses)},
      {"a negative number", entry(Variant(-3), Variant("ann"), noAddresses)},
      {"a number as text", entry(Variant("1"), Variant("ann"), noAddresses)},
      {"a name that is no text", entry(Variant(1), Variant(5), noAddresses)},
      {"addresses that are no array", entry(Variant(1), Variant("ann"), Variant("10.0.0.3"))},
      {"an address that is no text", entry(Variant(1), Variant("ann"), Variant::ArrayOf({Variant(3)}))},
      {"too many addresses", entry(Variant(1), Variant("ann"), Variant::ArrayOf(tooManyAddresses))},
      {"too many bans", Variant::ArrayOf(tooManyBans)},
  };
  // Each malformed payload makes ReadBanList return no list at all, not a partial one.
  for (const auto& c : badLists) EXPECT_FALSE(ReadBanList(c.payload)) << c.what;

  const struct {
    const char* what;
    Variant payload;
  } badNumbers[] = {
      {"empty", Variant()},      {"zero", Variant(0)},         {"negative", Variant(-1)},
      {"text", Variant("1")},    {"too large", Variant(1LL << 32)}, {"an array", Variant::ArrayOf({Variant(1)})},
  };
  // 1LL << 32 is 4294967296, one past the largest 32-bit unsigned value, and it is refused, as are
  // zero, negatives, text and arrays.
  for (const auto& c : badNumbers) EXPECT_FALSE(ReadUnban(c.payload)) << c.what;
}

}  // namespace
}  // namespace lumora::test
