// servgate's session cache through its OpenSSL callbacks, on a clock the
// tests move.  Real handshakes that resume through it are in
// ssl_utils_test.cc.
#include "proxylib/transport/ssl_session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ptr.h"

namespace {

std::atomic<int64_t> g_now{1000000};
int64_t test_clock() { return g_now.load(); }

using Session = kavo::SslSessionPtr;

// A stored session names its cipher; any real one does.
const SSL_CIPHER *cipher() {
  static const SSL_CIPHER *found = [] {
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    SSL *ssl = SSL_new(ctx);
    const unsigned char dhe[] = {0x00, 0x9F};  // DHE-RSA-AES256-GCM-SHA384
    const SSL_CIPHER *c = SSL_CIPHER_find(ssl, dhe);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return c;
  }();
  return found;
}

// A session with a 32-byte id made of n and a master key made of tag.
Session make_session(uint32_t n, unsigned char tag = 0) {
  Session s(SSL_SESSION_new());
  unsigned char id[32] = {};
  memcpy(id, &n, sizeof n);
  id[31] = 0x5A;
  SSL_SESSION_set1_id(s.get(), id, sizeof id);
  unsigned char key[48];
  memset(key, tag, sizeof key);
  SSL_SESSION_set1_master_key(s.get(), key, sizeof key);
  SSL_SESSION_set_protocol_version(s.get(), TLS1_2_VERSION);
  SSL_SESSION_set_cipher(s.get(), cipher());
  return s;
}

// The session the cache gives for n's id, or null.
Session look_up(uint32_t n) {
  Session probe = make_session(n);
  unsigned int len = 0;
  const unsigned char *id = SSL_SESSION_get_id(probe.get(), &len);
  int copy = 1;
  Session found(get_session_cb(nullptr, id, static_cast<int>(len), &copy));
  EXPECT_EQ(copy, 0);  // OpenSSL takes the new session as it is
  return found;
}

unsigned char master_tag(SSL_SESSION *s) {
  unsigned char key[48];
  EXPECT_EQ(SSL_SESSION_get_master_key(s, key, sizeof key), sizeof key);
  return key[0];
}

void store(uint32_t n, unsigned char tag = 0) {
  Session s = make_session(n, tag);
  EXPECT_EQ(new_session_cb(nullptr, s.get()), 0);  // OpenSSL keeps its own
}

class SessionCache : public ::testing::Test {
 protected:
  void SetUp() override {
    init_producer_session_cache();
    producer_session_cache_flush();
    producer_session_cache_set_clock(test_clock);
    g_now = 1000000;
  }
  void TearDown() override {
    producer_session_cache_flush();
    producer_session_cache_set_clock(nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);  // every callback leaves the queue clear
  }
};

TEST_F(SessionCache, StoredSessionComesBackWhole) {
  store(1, 0xA1);
  Session found = look_up(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(master_tag(found.get()), 0xA1);
  EXPECT_FALSE(look_up(2));
}

TEST_F(SessionCache, LifetimeEndsAfter1800Seconds) {
  struct Case {
    int64_t after;
    bool resumed;
  };
  for (Case c : {Case{0, true}, Case{1800, true}, Case{1801, false}}) {
    SCOPED_TRACE(c.after);
    producer_session_cache_flush();
    g_now = 1000000;
    store(7);
    g_now += c.after;
    EXPECT_EQ(look_up(7) != nullptr, c.resumed);
    // An expired entry is removed by the look-up that finds it.
    EXPECT_EQ(producer_session_cache_size(), c.resumed ? 1u : 0u);
  }
}

TEST_F(SessionCache, FullCacheDropsItsOldestLiveEntry) {
  for (uint32_t n = 0; n < SSL_SESSION_CACHE_MAX; ++n) {
    store(n);
    ++g_now;
  }
  EXPECT_EQ(producer_session_cache_size(), size_t{SSL_SESSION_CACHE_MAX});
  store(1000);
  EXPECT_EQ(producer_session_cache_size(), size_t{SSL_SESSION_CACHE_MAX});
  EXPECT_FALSE(look_up(0));
  EXPECT_TRUE(look_up(1));
  EXPECT_TRUE(look_up(1000));
}

TEST_F(SessionCache, StoringSweepsExpiredEntries) {
  for (uint32_t n = 0; n < 10; ++n) store(n);
  g_now += 1000;
  store(100);
  g_now += 801;  // the first ten are now 1801 s old
  store(101);
  EXPECT_EQ(producer_session_cache_size(), 2u);
  EXPECT_TRUE(look_up(100));
}

TEST_F(SessionCache, SameIdReplacesTheEntry) {
  store(5, 0x01);
  store(5, 0x02);
  EXPECT_EQ(producer_session_cache_size(), 1u);
  Session found = look_up(5);
  ASSERT_TRUE(found);
  EXPECT_EQ(master_tag(found.get()), 0x02);
}

TEST_F(SessionCache, RemovedSessionIsNotResumed) {
  store(3);
  store(4);
  Session s = make_session(3);
  rm_session_cb(nullptr, s.get());
  EXPECT_FALSE(look_up(3));
  EXPECT_TRUE(look_up(4));
}

TEST_F(SessionCache, ThreadsShareIt) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (uint32_t i = 0; i < 100; ++i) {
        uint32_t n = t * 1000 + i;
        store(n);
        look_up(n);
        if (i % 3 == 0) {
          Session s = make_session(n);
          rm_session_cb(nullptr, s.get());
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_LE(producer_session_cache_size(), size_t{SSL_SESSION_CACHE_MAX});
  EXPECT_GT(producer_session_cache_size(), 0u);
}

}  // namespace
