#include "servgate/antidos.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/cursor.h"
#include "core/dns_client.h"
#include "core/ktree.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "servgate/acl.h"
#include "servgate/producer_config.h"
#include "servgate/request_env.h"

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
    return KAVO_FAIL(false,
                     ADOSerr(ADOS_F_PARSE_LINE, ADOS_R_CANNOT_DECODE_IP_NUMBER),
                     KAVO_DATA(text));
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
  kavo::KTreePtr tree(kavo::ktree_open_root());
  KAVO_ENSURE(tree, false,
              ADOSerr(ADOS_F_HODB_LOAD, ADOS_R_CANNOT_OPEN_CONFIGURATION));
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  KAVO_ENSURE(lock, false,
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
  if (!lock.unlock()) {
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

int ADOS_isListed(ADOS *ados, in_addr_t address) {
  KAVO_REQUIRE("ADOS_isListed", ados != nullptr);
  if (address == kCatchAll) return 0;
  std::lock_guard<std::mutex> lock(ados->mutex);
  return ados->db->hosts.count(address) != 0 ? 1 : 0;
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

// ---- the address list from the producers' ACLs ------------------------------

namespace {

using TextPtr = kavo::OpenSSLPtr<char>;
using kavo::acl::AclPtr;
using StringListPtr = kavo::KTreeStringList;
int ados_error(int reason, kavo::err::Site at = {}) {
  return KAVO_FAIL(
      0, ERR_ADOS_error(ADOS_F_UPDATE_CONF, reason, at.file, at.line));
}

// Distinct subjects of an ACL into the set.
bool add_subjects(ACL *acl, std::set<std::string> *names) {
  StringListPtr subjects(ACL_listSubjects(acl));
  if (!subjects) return ACL_entryCount(acl) == 0;
  for (int i = 0; i < sk_OPENSSL_STRING_num(subjects.get()); ++i)
    names->insert(sk_OPENSSL_STRING_value(subjects.get(), i));
  return true;
}

struct Accumulator {
  bool error = false;
  std::set<std::string> consumers;
  std::vector<std::string> addresses;
};

void addGroupMembers(const std::string &group, Accumulator *acc) {
  if (acc->error) return;
  kavo::PInfoListPtr members(DNS_getOrgsInGroup(group.c_str()));
  if (!members || sk_PINFO_num(members.get()) == 0) {
    acc->error = true;
    return;
  }
  for (int i = 0; i < sk_PINFO_num(members.get()); ++i) {
    const PINFO *member = sk_PINFO_value(members.get(), i);
    const char *short_name = PINFO_peekShortName(member);
    if (!short_name || !*short_name) {
      TextPtr shown_member(SG_printable(PINFO_peekLongName(member)));
      TextPtr shown_group(SG_printable(group.c_str()));
      LOG_line(LOG_WARNING,
               "Cannot add consumer '%s' of group '%s' to antidos list: "
               "consumer info has not short name.",
               shown_member ? shown_member.get() : "",
               shown_group ? shown_group.get() : "");
      ERR_clear_error();
      continue;
    }
    acc->consumers.insert(short_name);
  }
}

void addConsumerAddresses(const std::string &consumer, Accumulator *acc) {
  if (acc->error) return;
  kavo::OpenSSLPtr<uint32_t> ips(DNS_getConsumerIPByName(consumer.c_str()));
  if (!ips || ips.get()[0] == 0) {
    TextPtr shown(SG_printable(consumer.c_str()));
    LOG_lineStack(LOG_WARNING, "Cannot add consumer to antidos list");
    LOG_line(LOG_WARNING, "Ignoring consumer '%s'", shown ? shown.get() : "");
    ERR_clear_error();
    return;
  }
  for (const uint32_t *ip = ips.get(); *ip != 0; ++ip) {
    char dotted[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = *ip;
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    acc->addresses.emplace_back(dotted);
  }
}

}  // namespace

extern "C" {

int ADOS_updateConf(void) {
  Accumulator acc;
  std::set<std::string> groups;
  bool examined = false;
  {
    kavo::KTreePtr tree(kavo::ktree_open_root());
    if (!tree) return ados_error(ADOS_R_CANNOT_OPEN_CONFIGURATION);
    kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
    if (!lock) return ados_error(ADOS_R_CANNOT_LOCK_CONFIGURATION);
    if (KTREE_getFileType(tree.get(), POCO_PRODUCERS_BRANCH) ==
        KTREE_TYPE_BRANCH) {
      if (!KTREE_forward(tree.get(), POCO_PRODUCERS_BRANCH))
        return ados_error(ADOS_R_CANNOT_LOAD_PRODUCER_INFO);
      StringListPtr entries(KTREE_getFileList(tree.get()));
      if (!entries) return ados_error(ADOS_R_CANNOT_GET_PRODUCER_LIST);
      for (int i = 0; i < sk_OPENSSL_STRING_num(entries.get()); ++i) {
        const char *entry = sk_OPENSSL_STRING_value(entries.get(), i);
        if (KTREE_getFileType(tree.get(), entry) != KTREE_TYPE_BRANCH) continue;
        if (!KTREE_forward(tree.get(), entry))
          return ados_error(ADOS_R_CANNOT_LOAD_PRODUCER_INFO);
        examined = true;
        AclPtr user(ACL_openUser(tree.get()));
        if (!user || !add_subjects(user.get(), &acc.consumers))
          return ados_error(ADOS_R_CANNOT_LOAD_ACL);
        AclPtr group(ACL_openGroup(tree.get()));
        if (!group || !add_subjects(group.get(), &groups))
          return ados_error(ADOS_R_CANNOT_LOAD_GACL);
        if (!KTREE_back(tree.get()))
          return ados_error(ADOS_R_CANNOT_LOAD_PRODUCER_INFO);
      }
    }
    if (!lock.unlock()) return ados_error(ADOS_R_CANNOT_UNLOCK_CONFIGURATION);
  }
  if (examined) {
    for (const std::string &g : groups) addGroupMembers(g, &acc);
    if (!acc.error)
      for (const std::string &c : acc.consumers) addConsumerAddresses(c, &acc);
    if (acc.error) return ados_error(ADOS_R_INVALID_CONFIGURATION);
  }
  StringListPtr list(sk_OPENSSL_STRING_new_null());
  if (!list) return ados_error(ADOS_R_MALLOC_FAILURE);
  for (const std::string &a : acc.addresses) {
    char *copy = UTIL_strdup(a.c_str());
    if (!copy || !sk_OPENSSL_STRING_push(list.get(), copy)) {
      OPENSSL_free(copy);
      return ados_error(ADOS_R_MALLOC_FAILURE);
    }
  }
  kavo::KTreePtr tree(kavo::ktree_open_root());
  if (!tree) return ados_error(ADOS_R_CANNOT_OPEN_CONFIGURATION);
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kWrite);
  if (!lock) return ados_error(ADOS_R_CANNOT_LOCK_CONFIGURATION);
  if (!KTREE_writeStringList(tree.get(), ADOS_LIST_FIELD, list.get()))
    return ados_error(ADOS_R_CANNOT_WRITE_CONFIGURATION);
  if (!lock.unlock()) return ados_error(ADOS_R_CANNOT_UNLOCK_CONFIGURATION);
  return 1;
}

}  // extern "C"
