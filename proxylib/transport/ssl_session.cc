#include "proxylib/transport/ssl_session.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/check.h"
#include "core/log.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/ssl_utils.h"

namespace {

// Syslog priorities of the cache's complaints.
constexpr int kLogError = 1;
constexpr int kLogFatal = 0;

// One cached session.  Its DER holds the master secret, so the bytes are
// wiped when the entry goes.
struct Entry {
  int64_t stored = 0;
  std::vector<unsigned char> der;

  Entry() = default;
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
  ~Entry() { OPENSSL_cleanse(der.data(), der.size()); }
};

// Session ids are random bytes of the server's making: the exclusive-or of
// their 32-bit words spreads them well enough.
struct IdHash {
  size_t operator()(const std::string &id) const {
    uint32_t hash = 0;
    for (size_t i = 0; i + 4 <= id.size(); i += 4) {
      uint32_t word;
      memcpy(&word, id.data() + i, sizeof word);
      hash ^= word;
    }
    return hash;
  }
};

using Table = std::unordered_map<std::string, std::unique_ptr<Entry>, IdHash>;

Table *g_table = nullptr;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

int64_t monotonic_now() { return UTIL_monotonicTime(nullptr); }
std::atomic<int64_t (*)(void)> g_clock{monotonic_now};

int64_t now() { return g_clock.load()(); }

// The table's lock, named after the callback that holds it so that its
// failures say where they happened.  A mutex that cannot be released would
// stop every later handshake: that ends the process.
class CacheLock {
 public:
  explicit CacheLock(const char *callback) : callback_(callback) {
    held_ = pthread_mutex_lock(&g_mutex) == 0;
    if (!held_) LOG_line(kLogError, "%s:pthread_mutex_lock failed", callback_);
  }
  ~CacheLock() {
    if (held_ && pthread_mutex_unlock(&g_mutex) != 0) {
      LOG_line(kLogFatal, "%s:pthread_mutex_unlock failed", callback_);
      abort();
    }
  }
  CacheLock(const CacheLock &) = delete;
  CacheLock &operator=(const CacheLock &) = delete;
  bool held() const { return held_; }

 private:
  const char *callback_;
  bool held_;
};

Table &table(const char *function) {
  if (!g_table)
    kavo::programming_error(function, "session cache not initialised");
  return *g_table;
}

std::string session_key(SSL_SESSION *session) {
  unsigned int len = 0;
  const unsigned char *id = SSL_SESSION_get_id(session, &len);
  return std::string(reinterpret_cast<const char *>(id), len);
}

std::unique_ptr<Entry> session_to_entry(SSL_SESSION *session, int64_t when) {
  int len = i2d_SSL_SESSION(session, nullptr);
  if (len <= 0) return nullptr;
  auto entry = std::make_unique<Entry>();
  entry->der.resize(static_cast<size_t>(len));
  unsigned char *out = entry->der.data();
  if (i2d_SSL_SESSION(session, &out) != len) return nullptr;
  entry->stored = when;
  return entry;
}

bool is_live(const Entry &entry, int64_t when) {
  return entry.stored >= when - SSL_SESSION_CACHE_LIFETIME;
}

// One pass over the table before an insert: expired entries go, and when
// the live ones (other than the one being replaced) fill the table, the
// oldest of them goes too.
void sweep(Table &cache, const std::string &incoming, int64_t when) {
  size_t live = 0;
  Table::iterator oldest = cache.end();
  for (auto it = cache.begin(); it != cache.end();) {
    if (!is_live(*it->second, when)) {
      it = cache.erase(it);
      continue;
    }
    if (it->first != incoming) {
      ++live;
      if (oldest == cache.end() || it->second->stored < oldest->second->stored)
        oldest = it;
    }
    ++it;
  }
  if (live >= SSL_SESSION_CACHE_MAX && oldest != cache.end())
    cache.erase(oldest);
}

void store(SSL_SESSION *session) {
  int64_t when = now();
  std::unique_ptr<Entry> entry;
  std::string key;
  try {
    entry = session_to_entry(session, when);
    if (entry) key = session_key(session);
  } catch (const std::bad_alloc &) {
    entry.reset();
  }
  if (!entry) {
    return LOG_lineStack(kLogError, "new_session_cb:session_to_entry failed");
  }
  CacheLock lock("new_session_cb");
  if (!lock.held()) return;
  Table &cache = table("new_session_cb");
  try {
    sweep(cache, key, when);
    cache[key] = std::move(entry);
  } catch (const std::bad_alloc &) {
    // Not cached: the session is simply not resumable.
  }
}

SSL_SESSION *decode(const Entry &entry) {
  const unsigned char *in = entry.der.data();
  return d2i_SSL_SESSION(nullptr, &in, static_cast<long>(entry.der.size()));
}

SSL_SESSION *look_up(const unsigned char *id, int id_len) {
  std::string key;
  try {
    key.assign(reinterpret_cast<const char *>(id),
               id_len > 0 ? static_cast<size_t>(id_len) : 0);
  } catch (const std::bad_alloc &) {
    return LOG_lineStack(kLogError, "get_session_cb:new_entry failed"), nullptr;
  }
  SSL_SESSION *session = nullptr;
  bool undecodable = false;
  {
    CacheLock lock("get_session_cb");
    if (!lock.held()) return nullptr;
    Table &cache = table("get_session_cb");
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    if (!is_live(*it->second, now())) {
      cache.erase(it);
      return nullptr;
    }
    session = decode(*it->second);
    undecodable = !session;
  }
  // Logged outside the lock: other handshakes need not wait for syslog.
  if (undecodable)
    LOG_lineStack(kLogError, "get_session_cb:d2i_SSL_SESSION failed");
  return session;
}

void forget(SSL_SESSION *session) {
  std::string key;
  try {
    key = session_key(session);
  } catch (const std::bad_alloc &) {
    return LOG_lineStack(kLogError, "rm_session_cb:new_entry failed");
  }
  CacheLock lock("rm_session_cb");
  if (!lock.held()) return;
  table("rm_session_cb").erase(key);
}

// What OpenSSL calls to store a session: a peer left unverified (the
// directory could not be asked) is refused after its handshake, and its
// session must never come back resumed.
int store_verified(SSL *ssl, SSL_SESSION *session) {
  if (!UTIL_peerVerified(ssl)) return 0;
  return new_session_cb(ssl, session);
}

// What OpenSSL calls to resume: resuming skips the certificate check of a
// full handshake, so the peer's certificate must pass it now (a session
// whose certificate no longer does is dropped, and the full handshake that
// follows refuses the peer).
SSL_SESSION *resume_checked(SSL *ssl, const unsigned char *id, int id_len,
                            int *copy) {
  SSL_SESSION *session = get_session_cb(ssl, id, id_len, copy);
  if (session && !UTIL_sessionPeerValid(ssl, session)) {
    forget(session);
    SSL_SESSION_free(session);
    session = nullptr;
  }
  ERR_clear_error();
  return session;
}

}  // namespace

extern "C" {

void init_producer_session_cache(void) {
  CacheLock lock("init_producer_session_cache");
  if (!lock.held())
    kavo::programming_error("init_producer_session_cache", "cannot lock");
  if (!g_table) g_table = new (std::nothrow) Table;
  if (!g_table)
    kavo::programming_error("init_producer_session_cache",
                            "cannot create table");
}

void use_producer_session_cache(SSL_CTX *ctx) {
  if (!ctx)
    kavo::programming_error("use_producer_session_cache", "null context");
  table("use_producer_session_cache");
  // Every producer's context shares this one table; a per-context cache
  // beside it would keep sessions past the table's bound and lifetime.
  SSL_CTX_set_session_cache_mode(
      ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, store_verified);
  SSL_CTX_sess_set_remove_cb(ctx, rm_session_cb);
  SSL_CTX_sess_set_get_cb(ctx, resume_checked);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
}

int new_session_cb(SSL * /*ssl*/, SSL_SESSION *session) {
  store(session);
  ERR_clear_error();
  // OpenSSL keeps its own reference: the table holds only the DER.
  return 0;
}

void rm_session_cb(SSL_CTX * /*ctx*/, SSL_SESSION *session) {
  forget(session);
  ERR_clear_error();
}

SSL_SESSION *get_session_cb(SSL * /*ssl*/, const unsigned char *id, int id_len,
                            int *copy) {
  // The session is new: OpenSSL takes our reference.
  *copy = 0;
  SSL_SESSION *session = look_up(id, id_len);
  ERR_clear_error();
  return session;
}

size_t producer_session_cache_size(void) {
  CacheLock lock("producer_session_cache_size");
  return lock.held() && g_table ? g_table->size() : 0;
}

void producer_session_cache_set_clock(int64_t (*clock)(void)) {
  g_clock.store(clock ? clock : monotonic_now);
}

void producer_session_cache_flush(void) {
  CacheLock lock("producer_session_cache_flush");
  if (lock.held() && g_table) g_table->clear();
}

}  // extern "C"
