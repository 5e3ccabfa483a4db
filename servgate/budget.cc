#include "servgate/budget.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/check.h"
#include "core/platform.h"
#include "core/util_err.h"

// A message waiting for room; its bell is rung whenever it may try again.
struct SG_BUDGET::Waiter {
  SG_BUDGET_CLAIM *claim;
  size_t more;  // bytes asked for beyond what the claim holds
  bool holds;   // counted among the waiting holders
  bool must_yield = false;
  kavo::Fd bell;
};

namespace {

using Clock = std::chrono::steady_clock;
using Waiter = SG_BUDGET::Waiter;

// The most one party may ever hold: its share, or the budget less the
// share's worth it leaves free for the others.
size_t party_most(const SG_BUDGET &b) {
  if (b.share >= b.total) return b.total;
  return std::max(b.share, b.total - b.share);
}

// A party may take more while the budget has room for it and the party
// stays within its share, or a share's worth stays free besides: its
// share bites only when others may need the room.
bool fits(const SG_BUDGET &b, const SG_BUDGET::Party &p, size_t more) {
  size_t room = b.total - b.in_use;
  if (more > room) return false;
  return (p.held <= b.share && more <= b.share - p.held) ||
         room - more >= b.share;
}

// An older message of the same party waits: it is served first.
bool older_waits(const SG_BUDGET &b, const SG_BUDGET_CLAIM &c) {
  for (const Waiter *w : b.waiters) {
    if (w->claim->order >= c.order) return false;
    if (w->claim->key == c.key) return true;
  }
  return false;
}

void ring(const Waiter &w) {
  uint64_t one = 1;
  // The counter only grows: a full one is still readable.
  (void)!write(w.bell.get(), &one, sizeof one);
}

void ring_all(const SG_BUDGET &b) {
  for (const Waiter *w : b.waiters) ring(*w);
}

// The newest waiting holder among the waiters that pass in_group yields,
// unless one of them is yielding already.
template <class InGroup>
void make_newest_yield(SG_BUDGET &b, InGroup in_group) {
  Waiter *newest = nullptr;
  for (Waiter *w : b.waiters) {
    if (!in_group(*w)) continue;
    if (w->must_yield) return;
    if (w->holds) newest = w;
  }
  if (!newest) return;
  newest->must_yield = true;
  ring(*newest);
}

// Looks for messages that could never finish and makes the newest give
// way.  A party is stuck when every message of it that holds budget waits
// and its oldest waiter wants more than the party could hold even with
// the rest of the budget free; the daemon is stuck when every holder
// waits and no party's oldest waiter finds room (the younger ones wait
// behind it).  Called after every change of the budget or its waiters.
void settle(SG_BUDGET &b) {
  const uint64_t pass = ++b.settles;
  bool any_fits = false;
  for (const Waiter *w : b.waiters) {
    const std::string &key = w->claim->key;
    SG_BUDGET::Party &p = b.parties[key];
    if (p.settled == pass) continue;  // an older one of its party came first
    p.settled = pass;
    if (fits(b, p, w->more)) {
      any_fits = true;
    } else if (p.holders > 0 && p.waiting_holders == p.holders &&
               w->more > party_most(b) - p.held) {
      make_newest_yield(b,
                        [&](const Waiter &x) { return x.claim->key == key; });
    }
  }
  if (!any_fits && b.holders > 0 && b.waiting_holders == b.holders)
    make_newest_yield(b, [](const Waiter &) { return true; });
}

void grant(SG_BUDGET &b, SG_BUDGET_CLAIM &c, size_t more) {
  SG_BUDGET::Party &p = b.parties[c.key];
  if (c.held == 0) {
    ++p.holders;
    ++b.holders;
  }
  c.held += more;
  p.held += more;
  b.in_use += more;
}

void forget_if_idle(SG_BUDGET &b, const std::string &key) {
  auto it = b.parties.find(key);
  if (it == b.parties.end() || it->second.holders > 0) return;
  for (const Waiter *w : b.waiters)
    if (w->claim->key == key) return;
  b.parties.erase(it);
}

int refuse(int reason, const char *why) {
  return KAVO_FAIL(0, SYSerrPath(SYS_F_READ, reason, why));
}

}  // namespace

namespace kavo::servgate {

int SG_budgetTake(SG_BUDGET *b, SG_BUDGET_CLAIM *c, size_t wanted, int wake_fd,
                  int wait_ms) {
  if (wanted <= c->held) return 1;
  size_t more = wanted - c->held;
  std::unique_lock<std::mutex> lock(b->mutex);
  if (c->order == 0) c->order = b->next_order++;
  if (wanted > party_most(*b))
    return refuse(EMSGSIZE, "unverified message over what a party may hold");
  if (fits(*b, b->parties[c->key], more) && !older_waits(*b, *c)) {
    grant(*b, *c, more);
    return 1;
  }
  if (wait_ms <= 0) {
    forget_if_idle(*b, c->key);
    return refuse(ENOBUFS, "no room for unverified messages");
  }
  Waiter w{c, more, c->held > 0, false,
           kavo::Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))};
  if (!w.bell) {
    int e = errno;
    forget_if_idle(*b, c->key);
    return KAVO_FAIL(0, SYSerrPath(SYS_F_OPEN, e, "eventfd"));
  }
  auto at = b->waiters.begin();
  while (at != b->waiters.end() && (*at)->claim->order < c->order) ++at;
  b->waiters.insert(at, &w);
  if (w.holds) {
    ++b->parties[c->key].waiting_holders;
    ++b->waiting_holders;
  }
  settle(*b);

  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(wait_ms);
  int result = 0;
  int reason = ENOBUFS;
  const char *why = "no room for unverified messages within the wait";
  for (;;) {
    if (w.must_yield) {
      why = "unverified message gave way to older ones";
      break;
    }
    if (fits(*b, b->parties[c->key], more) && !older_waits(*b, *c)) {
      result = 1;
      break;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    lock.unlock();
    int polled = UTIL_pollOne(w.bell.get(), POLLIN, wake_fd,
                              static_cast<int>(left.count()), nullptr);
    uint64_t rung = 0;
    (void)!read(w.bell.get(), &rung, sizeof rung);
    lock.lock();
    if (polled == UTIL_POLL_WOKEN || polled == UTIL_POLL_FAILED) {
      reason = ECANCELED;
      why = "wait for room for unverified messages ended";
      break;
    }
  }
  b->waiters.remove(&w);
  if (w.holds) {
    --b->parties[c->key].waiting_holders;
    --b->waiting_holders;
  }
  if (result) {
    grant(*b, *c, more);
  } else {
    forget_if_idle(*b, c->key);
  }
  // Younger messages of the party may have waited behind this one, and
  // those left may now be all that holds the budget.
  settle(*b);
  ring_all(*b);
  return result ? 1 : refuse(reason, why);
}

void SG_budgetRelease(SG_BUDGET *b, SG_BUDGET_CLAIM *c) {
  if (c->held == 0) return;
  std::lock_guard<std::mutex> lock(b->mutex);
  SG_BUDGET::Party &p = b->parties[c->key];
  p.held -= c->held;
  --p.holders;
  b->in_use -= c->held;
  --b->holders;
  c->held = 0;
  forget_if_idle(*b, c->key);
  settle(*b);
  ring_all(*b);
}

size_t SG_budgetInUse(SG_BUDGET *b) {
  std::lock_guard<std::mutex> lock(b->mutex);
  return b->in_use;
}

size_t SG_budgetHeldBy(SG_BUDGET *b, const std::string &key) {
  std::lock_guard<std::mutex> lock(b->mutex);
  auto it = b->parties.find(key);
  return it == b->parties.end() ? 0 : it->second.held;
}

}  // namespace kavo::servgate
