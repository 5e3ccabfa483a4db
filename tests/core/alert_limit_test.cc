#include "core/alert_limit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kavo::alerts::Alert;
using kavo::alerts::AlertLimiter;

Alert alert(const char *code, const char *me, const char *other,
            const std::string &text, bool root = false) {
  Alert a;
  a.priority = 1;
  if (code) a.fault_code = code;
  if (me) a.me = me;
  if (other) a.other_party = other;
  a.mail_root = root;
  a.text = text;
  return a;
}

// One alert after the other on one limiter with a period of 60: whether
// each goes out at once, and with how many held back before it.
TEST(AlertLimiter, OneOfAKindAPeriodAndTheCountCarriedIntoTheNext) {
  struct Step {
    const char *what;
    int64_t at;
    Alert alert;
    std::optional<uint64_t> out;  // none: held back
  };
  const Step steps[] = {
      {"first of its kind", 100, alert("C", "p1", nullptr, "a"), 0},
      {"same kind in the period", 110, alert("C", "p1", nullptr, "b"), {}},
      {"again", 159, alert("C", "p1", nullptr, "c"), {}},
      {"other code", 120, alert("D", "p1", nullptr, "d"), 0},
      {"other own organisation", 120, alert("C", "p2", nullptr, "e"), 0},
      {"other party named", 120, alert("C", "p1", "c1", "f"), 0},
      {"other party's kind held", 121, alert("C", "p1", "c1", "g"), {}},
      {"other other party", 121, alert("C", "p1", "c2", "h"), 0},
      {"empty name is not an absent one", 121, alert("C", "", nullptr, "i"), 0},
      {"mail to root is a kind of its own", 121,
       alert("C", "p1", nullptr, "j", true), 0},
      {"no fault code", 121, alert(nullptr, "p1", nullptr, "k"), 0},
      {"no fault code, again", 122, alert(nullptr, "p1", nullptr, "l"), {}},
      {"period over: out, counting the two held", 160,
       alert("C", "p1", nullptr, "m"), 2},
      {"next period", 170, alert("C", "p1", nullptr, "n"), {}},
  };
  AlertLimiter limiter(60);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    std::optional<Alert> out = limiter.admit(s.alert, s.at);
    ASSERT_EQ(out.has_value(), s.out.has_value());
    if (!out) continue;
    EXPECT_EQ(out->text, s.alert.text);
    EXPECT_EQ(out->held_before, *s.out);
  }
}

// With no later alert of its kind, the latest held back goes out when its
// period ends, counting the others; a kind with nothing held is dropped.
TEST(AlertLimiter, PeriodEndReleasesTheLatestHeldBack) {
  AlertLimiter limiter(60);
  ASSERT_TRUE(limiter.admit(alert("C", "p1", nullptr, "1"), 0));
  ASSERT_TRUE(limiter.admit(alert("D", "p1", nullptr, "once"), 5));
  EXPECT_EQ(limiter.next_release(), std::nullopt);
  for (int i = 2; i <= 30; ++i)
    EXPECT_FALSE(
        limiter.admit(alert("C", "p1", nullptr, std::to_string(i)), i));
  EXPECT_EQ(limiter.next_release(), 60);
  EXPECT_TRUE(limiter.expire(59).empty());

  std::vector<Alert> out = limiter.expire(61);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "30");
  EXPECT_EQ(out[0].held_before, 28u);
  EXPECT_EQ(out[0].text_to_send(),
            "30\n(28 more like this since the last alert of its kind were "
            "held back; each is in the log)");
  // The release went out at 61: the kind's next period runs from there.
  EXPECT_FALSE(limiter.admit(alert("C", "p1", nullptr, "31"), 62));
  EXPECT_EQ(limiter.next_release(), 121);
  // D held nothing back and was forgotten: it goes out at once.
  EXPECT_TRUE(limiter.admit(alert("D", "p1", nullptr, "again"), 66));

  out = limiter.release_all();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "31");
  EXPECT_EQ(out[0].held_before, 0u);
  EXPECT_EQ(out[0].text_to_send(), "31");
  EXPECT_TRUE(limiter.release_all().empty());
  EXPECT_EQ(limiter.next_release(), std::nullopt);
}

}  // namespace
