#include "servgate/antidos.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/cursor.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"

namespace {

// The shared queue of every address that the list does not name.
constexpr in_addr_t kCatchAll = 0;

struct Waiting {
  kavo::Fd fd;
  uint64_t arrival_ms;
};

// One client address and its sockets, oldest at the front.  A list, so
// that a refresh can splice sockets between records without allocating.
struct Host {
  explicit Host(in_addr_t a) : address(a) {}
  in_addr_t address;
  std::list<Waiting> sockets;
};

// The host records of one list; the catch-all is always present.
struct HostDb {
  std::unordered_map<in_addr_t, std::unique_ptr<Host>> hosts;

  Host *find(in_addr_t address) const {
    auto it = hosts.find(address);
    if (it == hosts.end()) it = hosts.find(kCatchAll);
    KAVO_REQUIRE("HODB_findHost", it != hosts.end());
    return it->second.get();
  }
};

// The hosts that have waiting sockets, each once, in serving order.
using Ring = std::deque<Host *>;

// ---- Loading the list ----

bool parse_line(std::string_view line, in_addr_t *address) {
  const std::string text(line);
  in_addr parsed{};
  if (text.find('\0') != std::string::npos ||
      inet_aton(text.c_str(), &parsed) == 0) {
    ADOSerr(ADOS_F_PARSE_LINE, ADOS_R_CANNOT_DECODE_IP_NUMBER);
    ERR_add_error_data(1, text.c_str());
    return false;
  }
  *address = parsed.s_addr;
  return true;
}

// Lines of the list into host records; false on the first line that is no
// address, leaving db unusable.
bool parse_list(std::string_view text, HostDb *db) {
  kavo::TextCursor cursor(text);
  for (std::string_view line; cursor.line(&line);) {
    if (line.empty()) continue;
    in_addr_t address = 0;
    if (!parse_line(line, &address)) return false;
    db->hosts[address] = std::make_unique<Host>(address);
  }
  db->hosts[kCatchAll] = std::make_unique<Host>(kCatchAll);
  return true;
}

// Reads the field under the tree's read lock; a missing field is an empty
// list.
bool read_list(const char *field_path, std::string *text) {
  const char *root = KTREE_rootDir();
  kavo::Ptr<KTree, KTREE_free> tree(root ? KTREE_new(root) : nullptr);
  KAVO_ENSURE(tree, false,
              ADOSerr(ADOS_F_HODB_LOAD, ADOS_R_CANNOT_OPEN_CONFIGURATION));
  KAVO_ENSURE(KTREE_readLock(tree.get()), false,
              ADOSerr(ADOS_F_HODB_LOAD, ADOS_R_CANNOT_LOCK_CONFIGURATION));
  bool ok = true;
  const int type = KTREE_getFileType(tree.get(), field_path);
  if (type == KTREE_TYPE_MISSING) {
    text->clear();
  } else {
    size_t len = 0;
    char *raw = type == KTREE_TYPE_FIELD
                    ? KTREE_readFileContents(root, field_path, &len)
                    : nullptr;
    if (raw) {
      text->assign(raw, len);
      OPENSSL_free(raw);
    } else {
      ADOSerr(ADOS_F_HODB_LOAD, ADOS_R_CANNOT_OPEN_CONFIGURATION);
      ok = false;
    }
  }
  if (!KTREE_unlock(tree.get())) {
    ADOSerr(ADOS_F_HODB_LOAD, ADOS_R_CANNOT_UNLOCK_CONFIGURATION);
    ok = false;
  }
  return ok;
}

std::unique_ptr<HostDb> load_hosts(const char *field_path) {
  std::string text;
  if (!read_list(field_path, &text)) return nullptr;
  auto db = std::make_unique<HostDb>();
  if (!parse_list(text, db.get()))
    return KAVO_FAIL(nullptr,
                     ADOSerr(ADOS_F_HODB_LOAD, ADOS_R_INVALID_CONFIGURATION));
  return db;
}

// ---- Descriptor limit ----

// More descriptors for waiting clients: the soft limit goes up to the hard
// one once, at start.  Best effort; the reserve check copes either way.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max)
    return;
  lim.rlim_cur = lim.rlim_max;
  // May fail for an unlimited hard limit (above fs.nr_open): the soft
  // limit then stays as it was.
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

struct ADOS_st {
  int reserve = ADOS_DEFAULT_RESERVE;
  ADOS_CANCEL cancel = nullptr;
  std::mutex refresh_mutex;  // taken before the tree lock and mutex
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_ptr<HostDb> db;
  Ring ring;

  bool cancelled() const { return cancel && cancel() != 0; }
  int take(uint64_t *arrival_ms);
  bool add(int fd, in_addr_t address, uint64_t arrival_ms, bool *closed);
  bool free_handles(int fd, bool *closed);
  bool close_surplus(int n, int just_added, bool *closed);
  bool move_all_to(HostDb *target, Ring *target_ring);
};

namespace {

// Busiest and second-busiest counts over the ring (the first host wins a
// tie); null when no host has a socket.
Host *busiest(const Ring &ring, size_t *second) {
  Host *top = nullptr;
  *second = 0;
  for (Host *h : ring) {
    const size_t n = h->sockets.size();
    if (!top || n > top->sockets.size()) {
      if (top) *second = std::max(*second, top->sockets.size());
      top = h;
    } else {
      *second = std::max(*second, n);
    }
  }
  return top && !top->sockets.empty() ? top : nullptr;
}

// Drops the hosts left without sockets, keeping the order of the others.
void squeeze(Ring *ring) {
  ring->erase(std::remove_if(ring->begin(), ring->end(),
                             [](Host *h) { return h->sockets.empty(); }),
              ring->end());
}

}  // namespace

// Closes up to n waiting sockets, newest first, from the busiest hosts.
// *closed tells whether just_added was among them.
bool ADOS_st::close_surplus(int n, int just_added, bool *closed) {
  int done = 0;
  while (done < n && !ring.empty()) {
    size_t second = 0;
    Host *host = busiest(ring, &second);
    if (!host) break;
    while (done < n && !host->sockets.empty()) {
      Waiting &newest = host->sockets.back();
      if (newest.fd.get() == just_added) *closed = true;
      host->sockets.pop_back();  // closes it
      ++done;
      if (host->sockets.size() < second) break;
    }
    // A host that runs out ends the closing (a lone host is emptied so).
    if (host->sockets.empty()) break;
  }
  squeeze(&ring);
  KAVO_ENSURE(
      done > 0 || n <= 0, false,
      ADOSerr(ADOS_F_CIBU_CLOSE_HANDLES, ADOS_R_NO_AVAILABLE_CONNECTIONS));
  return true;
}

// Checks that the reserve of descriptors is still free, without touching
// the process-wide limit: descriptors are handed out lowest first, so a
// probe duplicate numbered at or above (soft limit - reserve) means fewer
// than the reserve are left.
bool ADOS_st::free_handles(int fd, bool *closed) {
  rlimit lim{};
  KAVO_ENSURE(getrlimit(RLIMIT_NOFILE, &lim) == 0, false,
              SYSerr(SYS_F_GETRLIMIT, errno));
  const rlim_t want = static_cast<rlim_t>(reserve);
  KAVO_ENSURE(
      lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want, false,
      ADOSerr(ADOS_F_CHECK_FREE_HANDLES, ADOS_R_FREE_FD_COUNT_TOO_HIGH));
  bool short_of_fds = false;
  kavo::Fd probe(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (probe) {
    short_of_fds = lim.rlim_cur != RLIM_INFINITY &&
                   static_cast<rlim_t>(probe.get()) >= lim.rlim_cur - want;
  } else if (errno == EMFILE) {
    short_of_fds = true;
  } else {
    return KAVO_FAIL(false, SYSerr(SYS_F_DUP, errno));
  }
  probe.reset();
  if (!short_of_fds) return true;
  KAVO_ENSURE(close_surplus(ADOS_CLOSE_BATCH, fd, closed), false,
              ADOSerr(ADOS_F_CHECK_FREE_HANDLES,
                      ADOS_R_CANNOT_CLOSE_EXTRA_CONNECTIONS));
  return true;
}

// Queues the socket; on failure nothing of it stays queued.  *closed: the
// socket was closed here as surplus (the manager has dealt with it).
bool ADOS_st::add(int fd, in_addr_t address, uint64_t arrival_ms,
                  bool *closed) {
  Host *host = db->find(address);
  Waiting waiting{kavo::Fd(fd), arrival_ms};
  try {
    host->sockets.push_back(std::move(waiting));
  } catch (const std::bad_alloc &) {
    waiting.fd.release();  // still the caller's
    return KAVO_FAIL(false, ADOSerr(ADOS_F_ADD_CONNECTION_IMPL,
                                    ADOS_R_CANNOT_ADD_CONNECTION_TO_LIST));
  }
  const bool first = host->sockets.size() == 1;
  bool queued = false;
  try {
    if (first) ring.push_back(host);
    queued = true;
  } catch (const std::bad_alloc &) {
    ADOSerr(ADOS_F_ADD_CONNECTION_IMPL, ADOS_R_CANNOT_ADD_CONNECTION_TO_LIST);
  }
  if (queued && free_handles(fd, closed)) return true;
  if (queued)
    ADOSerr(ADOS_F_ADD_CONNECTION_IMPL,
            ADOS_R_CANNOT_CLOSE_EXESSIVE_CONNECTIONS);
  if (*closed) return true;  // already gone: never hand it back
  // Take the socket out again, unowned: the caller keeps and closes it.
  // The closing above removes newest first, so it is still the newest.
  host->sockets.back().fd.release();
  host->sockets.pop_back();
  if (host->sockets.empty()) squeeze(&ring);
  return false;
}

// The oldest socket of the host whose turn it is; -1 when none waits.
int ADOS_st::take(uint64_t *arrival_ms) {
  if (ring.empty()) return -1;
  Host *host = ring.front();
  ring.pop_front();
  // A host in the ring always has a socket; anything else is a broken
  // invariant, and going on could hand out closed descriptors.
  KAVO_REQUIRE("getNextConnectionImpl", !host->sockets.empty());
  Waiting next = std::move(host->sockets.front());
  host->sockets.pop_front();
  if (!host->sockets.empty()) ring.push_back(host);  // cannot grow past size
  if (arrival_ms) *arrival_ms = next.arrival_ms;
  return next.fd.release();
}

// Moves every waiting socket, hosts in serving order and each host's oldest
// first, to its record in target (own address or catch-all).  Everything
// that can fail happens before the first socket moves, so a failure leaves
// the old records untouched.
bool ADOS_st::move_all_to(HostDb *target, Ring *target_ring) {
  std::vector<std::pair<Host *, Host *>> plan;
  try {
    std::unordered_set<Host *> queued;
    plan.reserve(ring.size());
    for (Host *old_host : ring) {
      Host *host = target->find(old_host->address);
      plan.emplace_back(old_host, host);
      if (queued.insert(host).second) target_ring->push_back(host);
    }
  } catch (const std::bad_alloc &) {
    target_ring->clear();
    return KAVO_FAIL(false, ADOSerr(ADOS_F_HODA_MOVE_CONNETIONS,
                                    ADOS_R_CANNOT_ADD_CONNECTION_TO_QUEUE));
  }
  for (auto &[old_host, host] : plan)
    host->sockets.splice(host->sockets.end(), old_host->sockets);
  return true;
}

extern "C" {

ADOS *ADOS_new(const char *field_path, int reserve, ADOS_CANCEL cancel) {
  KAVO_REQUIRE("ADOS_new", field_path && reserve >= 0);
  raise_descriptor_limit();
  std::unique_ptr<ADOS> ados(new (std::nothrow) ADOS);
  if (!ados) return nullptr;
  ados->reserve = reserve;
  ados->cancel = cancel;
  ados->db = load_hosts(field_path);
  if (!ados->db) return nullptr;
  return ados.release();
}

void ADOS_free(ADOS *ados) {
  if (!ados) return;
  {
    std::lock_guard<std::mutex> lock(ados->mutex);
    ados->ring.clear();
    ados->db.reset();  // closes every waiting socket
  }
  delete ados;
}

int ADOS_addConnection(ADOS *ados, int fd, in_addr_t address,
                       uint64_t arrival_ms) {
  KAVO_REQUIRE("ADOS_addConnection", ados && fd >= 0);
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(ados->mutex);
    if (!ados->add(fd, address, arrival_ms, &closed)) return 0;
  }
  ados->wake.notify_all();
  return 1;
}

int ADOS_waitForConnection(ADOS *ados, uint64_t *arrival_ms) {
  KAVO_REQUIRE("ADOS_waitForConnection", ados);
  std::unique_lock<std::mutex> lock(ados->mutex);
  for (;;) {
    // Checked before every take: no socket is handed out once shutdown has
    // begun.
    if (ados->cancelled()) return -2;
    const int fd = ados->take(arrival_ms);
    if (fd >= 0) return fd;
    ados->wake.wait(lock);
  }
}

int ADOS_getNextConnection(ADOS *ados, uint64_t *arrival_ms) {
  KAVO_REQUIRE("ADOS_getNextConnection", ados);
  std::lock_guard<std::mutex> lock(ados->mutex);
  return ados->take(arrival_ms);
}

int ADOS_interruptWaitingOperation(ADOS *ados) {
  KAVO_REQUIRE("ADOS_interruptWaitingOperation", ados);
  // Taking the mutex orders this after any waiter's cancel check, so a
  // waiter that checked before the flag was set is already waiting.
  { std::lock_guard<std::mutex> lock(ados->mutex); }
  ados->wake.notify_all();
  return 1;
}

int ADOS_refresh(ADOS *ados, const char *field_path) {
  KAVO_REQUIRE("ADOS_refresh", ados && field_path);
  // Read before taking the mutex: waiting for the tree lock must not stall
  // the acceptor and the takers.  Refreshes are serialised, so an older
  // read can never replace a newer one.
  std::lock_guard<std::mutex> serial(ados->refresh_mutex);
  std::unique_ptr<HostDb> db = load_hosts(field_path);
  if (!db) return 0;  // the old list stays in force
  std::lock_guard<std::mutex> lock(ados->mutex);
  Ring ring;
  if (!ados->move_all_to(db.get(), &ring))
    return KAVO_FAIL(
        0, ADOSerr(ADOS_F_REFRESH_IMPL, ADOS_R_CANNOT_REASSOCIATE_CONNECTIONS));
  ados->db = std::move(db);
  ados->ring = std::move(ring);
  return 1;
}

int ADOS_getConnectionCount(ADOS *ados, int *count) {
  KAVO_REQUIRE("ADOS_getConnectionCount", ados && count);
  std::lock_guard<std::mutex> lock(ados->mutex);
  size_t total = 0;
  for (const Host *host : ados->ring) total += host->sockets.size();
  *count = static_cast<int>(total);
  return 1;
}

}  // extern "C"
