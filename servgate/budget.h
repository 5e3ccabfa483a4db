// The budget of unverified messages: the bytes that request threads hold
// of messages whose sender is not verified yet, daemon-wide and per party.
// A party is an organisation (the certified name of the peer, once the
// handshake has named it) or, before that, an address.  A party holds
// more than its share only while a share's worth of the budget stays free
// besides, so one member of the exchange may use an idle budget but can
// never take what every other member needs.
//
// A message that finds no room waits for it: its thread stops reading, so
// TCP holds the sender back, until budget is given back, the wait's limit
// passes or the daemon stops (its wake-up descriptor).  Messages of one
// party are served oldest first.  A message gives way only when none
// could finish otherwise: when every message of a party that holds budget
// waits for more than the party could hold with the rest of the budget
// free, or when every holder in the daemon waits and none finds room, the
// newest of them is refused at once, so that the older ones can go on.
//
// The budget's mutex is a leaf lock: nothing else is taken under it.
#ifndef KAVO_SERVGATE_BUDGET_H
#define KAVO_SERVGATE_BUDGET_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

// What one message holds of a budget.  Starts empty; the key names its
// party ("o:" and the organisation, "a:" and the address).
struct SG_BUDGET_CLAIM {
  std::string key;
  uint64_t order = 0;  // arrival order of its first charge (0: none yet)
  size_t held = 0;     // bytes charged
};

struct SG_BUDGET {
  // A budget of total bytes, of which one party holds more than share
  // only while share bytes stay free besides.
  SG_BUDGET(size_t total_bytes, size_t share_bytes)
      : total(total_bytes), share(share_bytes) {}
  SG_BUDGET(const SG_BUDGET &) = delete;
  SG_BUDGET &operator=(const SG_BUDGET &) = delete;

  struct Party {
    size_t held = 0;
    int holders = 0;  // claims of the party that hold bytes
    int waiting_holders = 0;
    uint64_t settled = 0;  // the latest look for stuck messages that met it
  };
  struct Waiter;

  const size_t total;
  const size_t share;
  std::mutex mutex;
  size_t in_use = 0;
  int holders = 0;
  int waiting_holders = 0;
  uint64_t next_order = 1;
  uint64_t settles = 0;  // looks for stuck messages so far
  std::unordered_map<std::string, Party> parties;
  std::list<Waiter *> waiters;  // oldest claim first
};

namespace kavo::servgate {

// Grows the claim to wanted bytes (nothing when it holds that much).  When
// the budget has no room for the party, waits up to wait_ms milliseconds
// (0: not at all), ending early when wake_fd (-1: none) becomes readable.
// 1, or 0 with the reason queued: no room within the wait, more than one
// party could ever hold, refused to let older messages finish, or the
// wait was woken.  The claim is unchanged on 0.
int SG_budgetTake(SG_BUDGET *budget, SG_BUDGET_CLAIM *claim, size_t wanted,
                  int wake_fd, int wait_ms);
// Gives the claim's bytes back and wakes the waiting messages.
void SG_budgetRelease(SG_BUDGET *budget, SG_BUDGET_CLAIM *claim);
// Bytes held now, in all claims or in the claims of one party.
size_t SG_budgetInUse(SG_BUDGET *budget);
size_t SG_budgetHeldBy(SG_BUDGET *budget, const std::string &key);

}  // namespace kavo::servgate

#endif
