#include "servgate/intake.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/check.h"
#include "core/dynwarning.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "servgate/servgate_err.h"

namespace {

// A listening socket that cannot be made or prepared ends the start-up
// after this pause, so a supervisor that restarts the daemon does not spin.
constexpr unsigned kListenerFailureSleepSeconds = 10;

int64_t now_seconds() { return UTIL_monotonicTime(nullptr); }

// Memory for the thread and idle records ran out: queued as the system's
// ENOMEM, as operator new reports it.
int out_of_memory(kavo::err::Site at = {}) {
  ERR_SYS_error(0, ENOMEM, at.file, at.line);
  return 0;
}

}  // namespace

// ---- thread database --------------------------------------------------------

struct TDB_st {
  std::mutex mutex;
  std::condition_variable changed;  // a thread ended, or an interruption
  int limit;
  SG_CANCEL_CB cancel;
  std::list<TDB_ThreadId> ids;
  // Written under mutex, read without it.
  std::atomic<int64_t> in_flight{0};
  std::atomic<int64_t> last_change{0};
  // Threads each share key holds, and the pools of connections whose
  // peer is not named yet; a leaf lock.
  std::mutex share_mutex;
  std::unordered_map<std::string, int> shares;
  // The places of connections whose peer is not named yet, by address,
  // oldest first; each keeps a duplicate of its connection's socket, to cut
  // it with (the duplicate keeps the socket itself alive, so a cut never
  // reaches a descriptor number that has been used again).
  struct UnnamedPlace {
    uint64_t id;
    bool stranger;
    kavo::Fd socket;
  };
  std::unordered_map<std::string, std::deque<UnnamedPlace>> unnamed_places;
  // Places taken from their connections, until those give them back.
  std::unordered_set<uint64_t> cut_places;
  uint64_t next_place = 1;
  int unnamed = 0;
  int strangers = 0;
};

// ---- shares of the request threads -----------------------------------------

int SG_shareAdmits(int held, int busy, int limit, int share) {
  return held < share || limit - busy > share;
}

int TDB_shareTake(TDB *tdb, const char *key) {
  KAVO_REQUIRE("TDB_shareTake", tdb != nullptr && key != nullptr);
  try {
    std::lock_guard<std::mutex> lock(tdb->share_mutex);
    int &held = tdb->shares[key];
    if (!SG_shareAdmits(held, static_cast<int>(tdb->in_flight.load()),
                        SG_THREAD_LIMIT, SG_THREAD_SHARE)) {
      if (held == 0) tdb->shares.erase(key);
      return 0;
    }
    ++held;
    return 1;
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, out_of_memory());
  }
}

int TDB_shareTakeWithin(TDB *tdb, const char *key, int share) {
  KAVO_REQUIRE("TDB_shareTakeWithin", tdb != nullptr && key != nullptr);
  try {
    std::lock_guard<std::mutex> lock(tdb->share_mutex);
    auto it = tdb->shares.find(key);
    int held = it == tdb->shares.end() ? 0 : it->second;
    int busy = static_cast<int>(tdb->in_flight.load());
    if (held >= share && SG_THREAD_LIMIT - busy <= SG_THREAD_SHARE) return 0;
    if (it == tdb->shares.end())
      tdb->shares.emplace(key, 1);
    else
      ++it->second;
    return 1;
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, out_of_memory());
  }
}

namespace {
void release_locked(TDB *tdb, const std::string &key) {
  auto it = tdb->shares.find(key);
  if (it == tdb->shares.end()) return;
  if (--it->second <= 0) tdb->shares.erase(it);
}
}  // namespace

void TDB_shareRelease(TDB *tdb, const char *key) {
  std::lock_guard<std::mutex> lock(tdb->share_mutex);
  release_locked(tdb, key);
}

namespace {

using UnnamedPlaces = std::deque<TDB_st::UnnamedPlace>;

bool in_pool(const TDB_st::UnnamedPlace &p, bool strangers_only) {
  return p.stranger || !strangers_only;
}

int places_in_pool(const UnnamedPlaces &places, bool strangers_only) {
  return static_cast<int>(
      std::count_if(places.begin(), places.end(),
                    [&](const auto &p) { return in_pool(p, strangers_only); }));
}

UnnamedPlaces::iterator oldest_in_pool(UnnamedPlaces &places,
                                       bool strangers_only) {
  return std::find_if(places.begin(), places.end(), [&](const auto &p) {
    return in_pool(p, strangers_only);
  });
}

// The address holding the most places of a pool (only the strangers' when
// strangers_only), provided that a place of it would go to the newcomer's
// address: one that holds none, or two fewer (so that two addresses never
// trade a place back and forth, each cutting the other's handshakes); of
// equal holders, the one holding the oldest place.  The end when none.
using Holders = std::unordered_map<std::string, UnnamedPlaces>;
Holders::iterator top_holder(TDB *tdb, bool strangers_only,
                             int newcomer_holds) {
  auto top = tdb->unnamed_places.end();
  int most = 0;
  uint64_t oldest = 0;
  for (auto it = tdb->unnamed_places.begin(); it != tdb->unnamed_places.end();
       ++it) {
    int held = places_in_pool(it->second, strangers_only);
    if (held <= newcomer_holds ||
        (newcomer_holds > 0 && held < newcomer_holds + 2))
      continue;
    uint64_t first = oldest_in_pool(it->second, strangers_only)->id;
    if (top != tdb->unnamed_places.end() &&
        (held < most || (held == most && first > oldest)))
      continue;
    top = it;
    most = held;
    oldest = first;
  }
  return top;
}

// Takes the holder's oldest place of the pool: its connection is shut
// down, so that its thread ends at its next wait.
void cut_oldest(TDB *tdb, Holders::iterator holder, bool strangers_only) {
  auto it = oldest_in_pool(holder->second, strangers_only);
  if (it->socket) shutdown(it->socket.get(), SHUT_RDWR);
  --tdb->unnamed;
  if (it->stranger) --tdb->strangers;
  tdb->cut_places.insert(it->id);
  holder->second.erase(it);
  if (holder->second.empty()) tdb->unnamed_places.erase(holder);
}

// Makes room for a newcomer whose address holds mine of the places: true
// when the pools have a place for it (after a cut where one was needed).
bool room_for(TDB *tdb, const UnnamedPlaces &mine, bool stranger) {
  bool strangers_full = stranger && tdb->strangers >= SG_STRANGER_LIMIT;
  if (!strangers_full && tdb->unnamed < SG_UNNAMED_LIMIT) return true;
  // A full strangers' pool gives up one of its own places, which frees
  // one of the unnamed pool too.
  auto holder =
      top_holder(tdb, strangers_full, places_in_pool(mine, strangers_full));
  if (holder == tdb->unnamed_places.end()) return false;
  cut_oldest(tdb, holder, strangers_full);
  return true;
}

}  // namespace

int TDB_admitUnnamed(TDB *tdb, SG_UNNAMED *ticket, int socket) {
  KAVO_REQUIRE("TDB_admitUnnamed",
               tdb != nullptr && ticket != nullptr && !ticket->held);
  // Its own descriptor, which a later newcomer may cut: taken first, so
  // that a newcomer that cannot be admitted cuts nobody.
  kavo::Fd cut;
  if (socket >= 0) {
    cut.reset(fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!cut) return KAVO_FAIL(0, SYSerr(SYS_F_DUP, errno));
  }
  try {
    std::lock_guard<std::mutex> lock(tdb->share_mutex);
    auto &mine = tdb->unnamed_places[ticket->address];
    if (!room_for(tdb, mine, ticket->stranger)) {
      if (mine.empty()) tdb->unnamed_places.erase(ticket->address);
      return 0;
    }
    uint64_t id = tdb->next_place++;
    mine.push_back({id, ticket->stranger != 0, std::move(cut)});
    ++tdb->unnamed;
    if (ticket->stranger) ++tdb->strangers;
    ticket->place = id;
    ticket->held = 1;
    return 1;
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, out_of_memory());
  }
}

void TDB_releaseUnnamed(TDB *tdb, SG_UNNAMED *ticket) {
  if (!ticket->held) return;
  std::lock_guard<std::mutex> lock(tdb->share_mutex);
  ticket->held = 0;
  if (tdb->cut_places.erase(ticket->place) > 0) return;
  auto holder = tdb->unnamed_places.find(ticket->address);
  if (holder == tdb->unnamed_places.end()) return;
  UnnamedPlaces &places = holder->second;
  auto it = std::find_if(
      places.begin(), places.end(),
      [&](const TDB_st::UnnamedPlace &p) { return p.id == ticket->place; });
  if (it == places.end()) return;
  --tdb->unnamed;
  if (it->stranger) --tdb->strangers;
  places.erase(it);
  if (places.empty()) tdb->unnamed_places.erase(holder);
}

int TDB_unnamedWasCut(TDB *tdb, const SG_UNNAMED *ticket) {
  if (!ticket->held) return 0;
  std::lock_guard<std::mutex> lock(tdb->share_mutex);
  return tdb->cut_places.count(ticket->place) > 0 ? 1 : 0;
}

int TDB_unnamedCount(TDB *tdb, int *strangers) {
  std::lock_guard<std::mutex> lock(tdb->share_mutex);
  if (strangers) *strangers = tdb->strangers;
  return tdb->unnamed;
}

// ---- listening socket -------------------------------------------------------

int SG_openListener(int port) {
  kavo::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    LOG_line(LOG_ALERT, "CA: Cannot create listening socket: %s",
             kavo::err::system_text(errno).c_str());
    sleep(kListenerFailureSleepSeconds);
    return -1;
  }
  if (!UTIL_prepareSocket(fd.get())) {
    LOG_lineStack(LOG_ALERT, "CA: Failed to set socket options.");
    sleep(kListenerFailureSleepSeconds);
    return -1;
  }
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) !=
      0) {
    return LOG_line(LOG_ALERT, "CA: Failed to bind to socket: %s",
                    kavo::err::system_text(errno).c_str()),
           -1;
  }
  if (listen(fd.get(), 200) != 0) {
    return LOG_line(LOG_ALERT, "CA: Cannot listen on socket: %s",
                    kavo::err::system_text(errno).c_str()),
           -1;
  }
  LOG_line(LOG_DEBUG, "CA: Accepting connections on port %d.", port);
  return fd.release();
}

TDB *TDB_new(int limit, SG_CANCEL_CB cancel) {
  TDB *tdb = new (std::nothrow) TDB_st;
  if (!tdb) return KAVO_FAIL(nullptr, out_of_memory());
  tdb->limit = limit;
  tdb->cancel = cancel;
  return tdb;
}

void TDB_free(TDB *tdb) { delete tdb; }

int TDB_addThread(TDB *tdb, TDB_ThreadId id) {
  KAVO_REQUIRE("TDB_addThread", tdb != nullptr);
  try {
    std::lock_guard<std::mutex> lock(tdb->mutex);
    tdb->ids.push_back(id);
  } catch (const std::bad_alloc &) {
    return KAVO_FAIL(0, out_of_memory());
  }
  tdb->in_flight.fetch_add(1);
  tdb->last_change.store(now_seconds());
  return 1;
}

int TDB_removeThread(TDB *tdb, TDB_ThreadId id) {
  KAVO_REQUIRE("TDB_removeThread", tdb != nullptr);
  std::lock_guard<std::mutex> lock(tdb->mutex);
  for (auto it = tdb->ids.begin(); it != tdb->ids.end(); ++it) {
    if (*it != id) continue;
    tdb->ids.erase(it);
    tdb->in_flight.fetch_sub(1);
    tdb->last_change.store(now_seconds());
    // Woken under the mutex: the shutdown may free the database as soon
    // as it sees the list empty, so nothing here may touch it afterwards.
    tdb->changed.notify_all();
    return 1;
  }
  return 0;
}

int TDB_waitForFreeThread(TDB *tdb, IDLE *idle) {
  KAVO_REQUIRE("TDB_waitForFreeThread", tdb != nullptr);
  for (;;) {
    // During shutdown the socket already taken still gets its thread,
    // which ends at its first wait.
    if (tdb->cancel && tdb->cancel()) return 1;
    if (idle) {
      int r = IDLE_waitUntilIdle(idle);
      if (r != 1) return r;
    }
    std::unique_lock<std::mutex> lock(tdb->mutex);
    if (static_cast<int>(tdb->ids.size()) < tdb->limit) return 1;
    // Woken when a thread ends; the bound only rechecks the idle share.
    tdb->changed.wait_for(lock, std::chrono::seconds(1));
  }
}

TDB_ThreadId *TDB_getThreadIDList(TDB *tdb, int *count) {
  KAVO_REQUIRE("TDB_getThreadIDList", tdb != nullptr && count != nullptr);
  std::lock_guard<std::mutex> lock(tdb->mutex);
  *count = 0;
  if (tdb->ids.empty()) {
    return KAVO_FAIL(nullptr, PRODUCERerr(PRODUCER_F_TDB_GET_THREAD_ID_LIST,
                                          PRODUCER_R_NO_THREADS_AVAILABLE));
  }
  auto *list = static_cast<TDB_ThreadId *>(
      OPENSSL_malloc(sizeof(TDB_ThreadId) * tdb->ids.size()));
  if (!list) return nullptr;
  for (TDB_ThreadId id : tdb->ids) list[(*count)++] = id;
  return list;
}

int64_t TDB_inFlight(TDB *tdb) { return tdb->in_flight.load(); }

int64_t TDB_lastChange(TDB *tdb) { return tdb->last_change.load(); }

int TDB_count(TDB *tdb) {
  std::lock_guard<std::mutex> lock(tdb->mutex);
  return static_cast<int>(tdb->ids.size());
}

int TDB_waitUntilEmpty(TDB *tdb, int timeout_seconds) {
  KAVO_REQUIRE("TDB_waitUntilEmpty", tdb != nullptr);
  std::unique_lock<std::mutex> lock(tdb->mutex);
  auto empty = [tdb] { return tdb->ids.empty(); };
  if (timeout_seconds < 0) {
    tdb->changed.wait(lock, empty);
    return 1;
  }
  return tdb->changed.wait_for(lock, std::chrono::seconds(timeout_seconds),
                               empty)
             ? 1
             : 0;
}

void TDB_interruptWaitingOperation(TDB *tdb) {
  std::lock_guard<std::mutex> lock(tdb->mutex);
  tdb->changed.notify_all();
}

void TDB_waitForChange(TDB *tdb, int ms) {
  std::unique_lock<std::mutex> lock(tdb->mutex);
  if (tdb->cancel && tdb->cancel()) return;
  tdb->changed.wait_for(lock, std::chrono::milliseconds(ms));
}

// ---- idle record ------------------------------------------------------------

struct IDLE_st {
  std::mutex mutex;
  std::condition_variable idle_seen;
  SG_CANCEL_CB cancel;
  uint64_t prev[4] = {0, 0, 0, 0};
  int idle_share = 0;
  std::atomic<int64_t> last_idle_time{0};  // read without the mutex
};

IDLE *IDLE_new(SG_CANCEL_CB cancel) {
  IDLE *idle = new (std::nothrow) IDLE_st;
  if (!idle) return KAVO_FAIL(nullptr, out_of_memory());
  idle->cancel = cancel;
  return idle;
}

void IDLE_free(IDLE *idle) { delete idle; }

int IDLE_update(IDLE *idle) {
  kavo::Fd fd(open("/proc/stat", O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return KAVO_FAIL(0, SYSerrPath(SYS_F_OPEN, errno, "/proc/stat"));
  }
  char text[4097];
  ssize_t n = read(fd.get(), text, sizeof text - 1);
  if (n < 0) {
    return KAVO_FAIL(0, SYSerrPath(SYS_F_READ, errno, "/proc/stat"));
  }
  text[n] = '\0';
  return IDLE_updateFromText(idle, text);
}

int IDLE_updateFromText(IDLE *idle, const char *text) {
  KAVO_REQUIRE("IDLE_update", idle != nullptr && text != nullptr);
  unsigned long long v[4];
  if (sscanf(text, " %*s %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3]) !=
      4) {
    return KAVO_FAIL(0, SYSerrPath(SYS_F_READ, EINVAL, "/proc/stat"));
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(idle->mutex);
    int64_t diff[4];
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      int64_t d = static_cast<int64_t>(v[i] - idle->prev[i]);
      if (v[i] < idle->prev[i]) {
        // A counter that wrapped around at 32 bits.
        d = static_cast<int32_t>(static_cast<uint32_t>(v[i]) -
                                 static_cast<uint32_t>(idle->prev[i]));
      }
      idle->prev[i] = v[i];
      diff[i] = d;
      sum += d;
    }
    if (sum == 0) sum = 1;
    int64_t share = (diff[3] * 1000 + sum / 2) / sum;
    idle->idle_share = share < 0 ? 0 : static_cast<int>(share);
    if (idle->idle_share > 0) {
      idle->last_idle_time.store(now_seconds());
      wake = true;
    }
  }
  if (wake) idle->idle_seen.notify_all();
  return 1;
}

int IDLE_share(IDLE *idle) {
  std::lock_guard<std::mutex> lock(idle->mutex);
  return idle->idle_share;
}

int IDLE_waitUntilIdle(IDLE *idle) {
  KAVO_REQUIRE("IDLE_waitUntilIdle", idle != nullptr);
  std::unique_lock<std::mutex> lock(idle->mutex);
  for (;;) {
    if (idle->cancel && idle->cancel()) return -1;
    if (idle->idle_share > 0) return 1;
    idle->idle_seen.wait_for(lock, std::chrono::seconds(1));
  }
}

int IDLE_interruptWaitingOperation(IDLE *idle) {
  { std::lock_guard<std::mutex> lock(idle->mutex); }
  idle->idle_seen.notify_all();
  return 1;
}

int64_t IDLE_lastIdleTime(IDLE *idle) { return idle->last_idle_time.load(); }
