// The budget of unverified messages: shares per party that bite only when
// others may need the room, waits that end when room is given back, at the
// wait's limit or at the daemon's stop, and the newest message giving way
// only when none could finish otherwise.
#include "servgate/budget.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"

using namespace kavo::servgate;

namespace {

// The daemon's proportions: a share is a quarter, so one party may hold
// up to three quarters while the last stays free for the others.
constexpr size_t kTotal = 1000;
constexpr size_t kShare = 250;
constexpr size_t kPartyMost = kTotal - kShare;
// Long enough never to end a wait that something else should end.
constexpr int kLongWait = 20000;

SG_BUDGET_CLAIM claim(const char *key) {
  SG_BUDGET_CLAIM c;
  c.key = key;
  return c;
}

// Waits until n messages wait in the budget.
void until_waiting(SG_BUDGET *b, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(b->mutex);
      if (b->waiters.size() >= n) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "no " << n << " waiters";
}

// The oldest queued reason's errno.
int queued_reason() {
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  return ERR_GET_REASON(e);
}

// The oldest queued reason's text.
std::string queued_text() {
  const char *data = nullptr;
  int flags = 0;
  ERR_peek_error_data(&data, &flags);
  std::string text = data && (flags & ERR_TXT_STRING) ? data : "";
  ERR_clear_error();
  return text;
}

TEST(UnverifiedBudgetShares, TakesWithoutWaiting) {
  SG_BUDGET b(kTotal, kShare);
  SG_BUDGET_CLAIM a1 = claim("o:a"), a2 = claim("o:a"), b1 = claim("o:b"),
                  c1 = claim("a:10.0.0.3"), d1 = claim("o:d");
  struct Row {
    const char *what;
    SG_BUDGET_CLAIM *claim;
    size_t wanted;
    int reason;  // 0: taken
    size_t in_use;
  } rows[] = {
      {"within the share", &a1, 200, 0, 200},
      {"beyond the share on an idle budget", &a1, 300, 0, 300},
      {"nothing more when held", &a1, 100, 0, 300},
      {"another party beyond its share", &b1, 300, 0, 600},
      {"not into the quarter kept for others", &a2, 200, ENOBUFS, 600},
      {"as far as a quarter stays free", &a2, 150, 0, 750},
      {"more than a party may ever hold", &d1, kPartyMost + 1, EMSGSIZE, 750},
      {"the kept quarter to a party within its share (an address)", &c1, 250, 0,
       1000},
      {"over the whole budget", &d1, 1, ENOBUFS, 1000},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(SG_budgetTake(&b, r.claim, r.wanted, -1, 0), r.reason ? 0 : 1)
        << r.what;
    EXPECT_EQ(queued_reason(), r.reason) << r.what;
    EXPECT_EQ(SG_budgetInUse(&b), r.in_use) << r.what;
  }
  EXPECT_EQ(SG_budgetHeldBy(&b, "o:a"), 450u);
  EXPECT_EQ(SG_budgetHeldBy(&b, "o:b"), 300u);
  EXPECT_EQ(d1.held, 0u);
  for (SG_BUDGET_CLAIM *c : {&a1, &a2, &b1, &c1, &d1}) SG_budgetRelease(&b, c);
  EXPECT_EQ(SG_budgetInUse(&b), 0u);
  EXPECT_TRUE(b.parties.empty());
}

// A message that finds no room waits; what another gives back wakes it.
TEST(UnverifiedBudgetShares, WaiterIsWokenWhenRoomIsGivenBack) {
  SG_BUDGET b(kTotal, kShare);
  SG_BUDGET_CLAIM holder = claim("o:a"), waiter = claim("o:a");
  ASSERT_EQ(SG_budgetTake(&b, &holder, 700, -1, 0), 1);
  std::atomic<int> result{-1};
  std::thread t(
      [&] { result = SG_budgetTake(&b, &waiter, 200, -1, kLongWait); });
  until_waiting(&b, 1);
  EXPECT_EQ(result.load(), -1);
  SG_budgetRelease(&b, &holder);
  t.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(SG_budgetHeldBy(&b, "o:a"), 200u);
  SG_budgetRelease(&b, &waiter);
}

// A wait ends at its limit, or at once when the daemon's wake-up
// descriptor fires; the claim is unchanged and the reason queued.
TEST(UnverifiedBudgetShares, WaitEndsAtItsLimitOrAtTheStop) {
  SG_BUDGET b(kTotal, kShare);
  SG_BUDGET_CLAIM holder = claim("o:a"), waiter = claim("o:a");
  ASSERT_EQ(SG_budgetTake(&b, &holder, kPartyMost, -1, 0), 1);
  ASSERT_EQ(SG_budgetTake(&b, &waiter, 10, -1, 0), 0);
  EXPECT_EQ(queued_reason(), ENOBUFS);
  EXPECT_EQ(SG_budgetTake(&b, &waiter, 10, -1, 100), 0);
  EXPECT_EQ(queued_reason(), ENOBUFS);
  kavo::Fd wake(eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(wake);
  std::atomic<int> result{-1};
  std::thread t([&] {
    result = SG_budgetTake(&b, &waiter, 10, wake.get(), kLongWait);
    EXPECT_EQ(queued_reason(), ECANCELED);
  });
  until_waiting(&b, 1);
  uint64_t one = 1;
  ASSERT_EQ(write(wake.get(), &one, sizeof one), 8);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(waiter.held, 0u);
  EXPECT_TRUE(b.waiters.empty());
  SG_budgetRelease(&b, &holder);
}

// Messages of one party are served oldest first: a younger one that would
// fit waits behind an older one that does not.
TEST(UnverifiedBudgetShares, OlderMessagesOfAPartyGoFirst) {
  SG_BUDGET b(kTotal, kShare);
  SG_BUDGET_CLAIM holder = claim("o:a"), older = claim("o:a"),
                  younger = claim("o:a"), other = claim("o:b");
  ASSERT_EQ(SG_budgetTake(&b, &holder, 600, -1, 0), 1);
  std::atomic<int> older_result{-1};
  std::thread t(
      [&] { older_result = SG_budgetTake(&b, &older, 200, -1, kLongWait); });
  until_waiting(&b, 1);
  EXPECT_EQ(SG_budgetTake(&b, &younger, 50, -1, 0), 0);
  ERR_clear_error();
  // Another party does not queue behind it.
  EXPECT_EQ(SG_budgetTake(&b, &other, 50, -1, 0), 1);
  SG_budgetRelease(&b, &holder);
  t.join();
  EXPECT_EQ(older_result.load(), 1);
  for (SG_BUDGET_CLAIM *c : {&older, &younger, &other}) SG_budgetRelease(&b, c);
}

// When every message of a party that holds budget waits for more than the
// party could ever hold, or every holder in the daemon waits and none
// finds room, none can finish: the newest gives way at once, and the
// oldest gets its room.
TEST(UnverifiedBudgetShares, NewestGivesWayWhenNoneCouldFinish) {
  struct Row {
    const char *what;
    const char *older_key, *newer_key;
    size_t older_held, newer_held, more;
  } rows[] = {
      {"what one party may hold", "o:a", "o:a", 350, 350, 100},
      {"the whole budget", "o:a", "o:b", 500, 250, 100},
  };
  for (const Row &r : rows) {
    SG_BUDGET b(kTotal, kShare);
    SG_BUDGET_CLAIM older = claim(r.older_key), newer = claim(r.newer_key);
    ASSERT_EQ(SG_budgetTake(&b, &older, r.older_held, -1, 0), 1) << r.what;
    ASSERT_EQ(SG_budgetTake(&b, &newer, r.newer_held, -1, 0), 1) << r.what;
    std::atomic<int> older_result{-1};
    std::thread t([&] {
      older_result =
          SG_budgetTake(&b, &older, r.older_held + r.more, -1, kLongWait);
    });
    until_waiting(&b, 1);
    int newer_result =
        SG_budgetTake(&b, &newer, r.newer_held + r.more, -1, kLongWait);
    EXPECT_EQ(newer_result, 0) << r.what;
    EXPECT_EQ(queued_text(), "unverified message gave way to older ones")
        << r.what;
    EXPECT_EQ(newer.held, r.newer_held) << r.what;
    SG_budgetRelease(&b, &newer);
    t.join();
    EXPECT_EQ(older_result.load(), 1) << r.what;
    SG_budgetRelease(&b, &older);
    EXPECT_EQ(SG_budgetInUse(&b), 0u) << r.what;
  }
}

// Messages that wait for room another party may still give back do not
// give way: those of a party beyond its share that wait for a holder of
// another party that is still reading, and one party's messages that
// together want more than its share on an idle budget.  They get their
// room as it is given back.
TEST(UnverifiedBudgetShares, NoneGivesWayWhileRoomMayComeBack) {
  struct Row {
    const char *what;
    size_t each, more;  // of the party's two messages
    size_t others;      // held by another party that goes on reading
  } rows[] = {
      {"room held by another party", 350, 50, 200},
      {"beyond the share on an idle budget", 200, 100, 0},
  };
  for (const Row &r : rows) {
    SG_BUDGET b(kTotal, kShare);
    SG_BUDGET_CLAIM older = claim("o:a"), newer = claim("o:a"),
                    other = claim("o:b");
    ASSERT_EQ(SG_budgetTake(&b, &older, r.each, -1, 0), 1) << r.what;
    ASSERT_EQ(SG_budgetTake(&b, &newer, r.each, -1, 0), 1) << r.what;
    if (r.others) {
      ASSERT_EQ(SG_budgetTake(&b, &other, r.others, -1, 0), 1) << r.what;
    }
    std::atomic<int> older_result{-1}, newer_result{-1};
    std::thread t1([&] {
      older_result = SG_budgetTake(&b, &older, r.each + r.more, -1, kLongWait);
    });
    if (r.others) until_waiting(&b, 1);
    std::thread t2([&] {
      newer_result = SG_budgetTake(&b, &newer, r.each + r.more, -1, kLongWait);
    });
    if (r.others) {
      until_waiting(&b, 2);
      EXPECT_EQ(older_result.load(), -1) << r.what;
      EXPECT_EQ(newer_result.load(), -1) << r.what;
      SG_budgetRelease(&b, &other);
    }
    t1.join();
    EXPECT_EQ(older_result.load(), 1) << r.what << ": " << queued_text();
    // The older one's room came back; the newer one's comes when the
    // older one is done.
    SG_budgetRelease(&b, &older);
    t2.join();
    EXPECT_EQ(newer_result.load(), 1) << r.what << ": " << queued_text();
    SG_budgetRelease(&b, &newer);
    EXPECT_EQ(SG_budgetInUse(&b), 0u) << r.what;
  }
}

// Many messages of one party that grow at once on an idle budget, each
// holding its bytes a while once whole (as a message does until it is
// verified): as many as the party may hold at once are served at least,
// and every other one is either served as room comes back or gives way;
// none waits out its limit.
TEST(UnverifiedBudgetShares, ManyMessagesOfOnePartyGrowingAtOnce) {
  constexpr int kMessages = 16;
  constexpr size_t kSize = 60, kStep = 5;
  SG_BUDGET b(kTotal, kShare);
  std::vector<SG_BUDGET_CLAIM> claims(kMessages, claim("o:a"));
  // Each holds its first step before any grows, as messages that arrive
  // together do.
  for (SG_BUDGET_CLAIM &c : claims)
    ASSERT_EQ(SG_budgetTake(&b, &c, kStep, -1, 0), 1);
  std::atomic<int> served{0}, gave_way{0};
  std::vector<std::string> other_failures(kMessages);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMessages; ++i) {
    threads.emplace_back([&, i] {
      SG_BUDGET_CLAIM &c = claims[i];
      for (size_t wanted = 2 * kStep; wanted <= kSize; wanted += kStep) {
        if (!SG_budgetTake(&b, &c, wanted, -1, kLongWait)) {
          std::string why = queued_text();
          if (why == "unverified message gave way to older ones")
            ++gave_way;
          else
            other_failures[i] = why;
          SG_budgetRelease(&b, &c);
          return;
        }
        // Bytes arrive over the network a piece at a time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++served;
      SG_budgetRelease(&b, &c);
    });
  }
  for (auto &t : threads) t.join();
  for (const std::string &f : other_failures) EXPECT_EQ(f, "");
  EXPECT_GE(served.load(), static_cast<int>(kPartyMost / kSize))
      << gave_way << " gave way";
  EXPECT_EQ(served + gave_way, kMessages);
  EXPECT_EQ(SG_budgetInUse(&b), 0u);
}

}  // namespace
