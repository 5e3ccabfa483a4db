// The budget of unverified messages: shares per party, waits that end when
// room is given back, at the wait's limit or at the daemon's stop, and the
// newest message giving way when none of a party's could finish.
#include "servgate/budget.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/platform.h"

using namespace kavo::servgate;

namespace {

constexpr size_t kTotal = 1000;
constexpr size_t kShare = 400;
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

TEST(UnverifiedBudgetShares, TakesWithoutWaiting) {
  SG_BUDGET b(kTotal, kShare);
  SG_BUDGET_CLAIM a1 = claim("o:a"), a2 = claim("o:a"), b1 = claim("o:b"),
                  c1 = claim("a:10.0.0.3"), d1 = claim("o:d");
  struct Row {
    const char *what;
    SG_BUDGET_CLAIM *claim;
    size_t wanted;
    int result;
    size_t in_use;
  } rows[] = {
      {"within the share", &a1, 300, 1, 300},
      {"growing takes the difference", &a1, 350, 1, 350},
      {"nothing more when held", &a1, 100, 1, 350},
      {"over the party's share", &a2, 100, 0, 350},
      {"another party", &b1, 400, 1, 750},
      {"more than any share", &c1, 401, 0, 750},
      {"an address is a party too", &c1, 200, 1, 950},
      {"over the whole budget", &d1, 100, 0, 950},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(SG_budgetTake(&b, r.claim, r.wanted, -1, 0), r.result) << r.what;
    EXPECT_EQ(SG_budgetInUse(&b), r.in_use) << r.what;
    ERR_clear_error();
  }
  EXPECT_EQ(SG_budgetHeldBy(&b, "o:a"), 350u);
  EXPECT_EQ(a2.held, 0u);
  for (SG_BUDGET_CLAIM *c : {&a1, &a2, &b1, &c1, &d1}) SG_budgetRelease(&b, c);
  EXPECT_EQ(SG_budgetInUse(&b), 0u);
  EXPECT_TRUE(b.parties.empty());
}

// A message that finds no room waits; what another gives back wakes it.
TEST(UnverifiedBudgetShares, WaiterIsWokenWhenRoomIsGivenBack) {
  SG_BUDGET b(kTotal, kShare);
  SG_BUDGET_CLAIM holder = claim("o:a"), waiter = claim("o:a");
  ASSERT_EQ(SG_budgetTake(&b, &holder, 300, -1, 0), 1);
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
  ASSERT_EQ(SG_budgetTake(&b, &holder, 400, -1, 0), 1);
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
  ASSERT_EQ(SG_budgetTake(&b, &holder, 300, -1, 0), 1);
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

// When every message of a party that holds budget waits for more of its
// share, none can finish: the newest gives way at once, and the oldest
// gets its room.  The same holds for the whole budget.
TEST(UnverifiedBudgetShares, NewestGivesWayWhenNoneCouldFinish) {
  struct Row {
    const char *what;
    const char *older_key, *newer_key;
    size_t total, each, wanted;
  } rows[] = {
      {"one party's share", "o:a", "o:a", kTotal, 200, 250},
      {"the whole budget", "o:a", "o:b", 600, 300, 350},
  };
  for (const Row &r : rows) {
    SG_BUDGET b(r.total, kShare);
    SG_BUDGET_CLAIM older = claim(r.older_key), newer = claim(r.newer_key);
    ASSERT_EQ(SG_budgetTake(&b, &older, r.each, -1, 0), 1) << r.what;
    ASSERT_EQ(SG_budgetTake(&b, &newer, r.each, -1, 0), 1) << r.what;
    std::atomic<int> older_result{-1};
    std::thread t([&] {
      older_result = SG_budgetTake(&b, &older, r.wanted, -1, kLongWait);
    });
    until_waiting(&b, 1);
    int newer_result = SG_budgetTake(&b, &newer, r.wanted, -1, kLongWait);
    EXPECT_EQ(newer_result, 0) << r.what;
    ERR_clear_error();
    EXPECT_EQ(newer.held, r.each) << r.what;
    SG_budgetRelease(&b, &newer);
    t.join();
    EXPECT_EQ(older_result.load(), 1) << r.what;
    SG_budgetRelease(&b, &older);
    EXPECT_EQ(SG_budgetInUse(&b), 0u) << r.what;
  }
}

}  // namespace
