// The daemon library's units that need no peer: the thread database, the
// thread shares and the idle record, the fault-code grammar and the log
// filter for peer texts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/ptr.h"
#include "servgate/intake.h"
#include "servgate/response.h"
#include "tests/support/testsupport.h"

using namespace kavo::servgate;

namespace {

using namespace std::chrono_literals;
using TdbPtr = kavo::Ptr<TDB, TDB_free>;
using IdlePtr = kavo::Ptr<IDLE, IDLE_free>;

std::atomic<int> g_cancel{0};
int cancel_flag() { return g_cancel.load(); }

std::string stat_line(unsigned long long user, unsigned long long nice,
                      unsigned long long system, unsigned long long idle) {
  return "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
         std::to_string(system) + " " + std::to_string(idle) + " 0 0 0\n";
}

TEST(ThreadDatabase, LimitIsWaitedOnAndFreedByAnEndingThread) {
  g_cancel = 0;
  TdbPtr tdb(TDB_new(2, cancel_flag));
  IdlePtr idle(IDLE_new(cancel_flag));
  ASSERT_TRUE(
      IDLE_updateFromText(idle.get(), stat_line(10, 0, 10, 80).c_str()));
  ASSERT_TRUE(TDB_addThread(tdb.get(), 1));
  ASSERT_TRUE(TDB_addThread(tdb.get(), 2));
  EXPECT_EQ(TDB_inFlight(tdb.get()), 2);
  std::atomic<int> result{-5};
  std::thread waiter(
      [&] { result = TDB_waitForFreeThread(tdb.get(), idle.get()); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result.load(), -5);  // still waiting: the limit is reached
  EXPECT_TRUE(TDB_removeThread(tdb.get(), 1));
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(TDB_removeThread(tdb.get(), 1));  // gone already
  EXPECT_EQ(TDB_count(tdb.get()), 1);
  EXPECT_TRUE(TDB_removeThread(tdb.get(), 2));
  EXPECT_EQ(TDB_inFlight(tdb.get()), 0);
}

TEST(ThreadDatabase, ShutdownEndsEveryWait) {
  g_cancel = 0;
  TdbPtr tdb(TDB_new(1, cancel_flag));
  IdlePtr idle(IDLE_new(cancel_flag));
  // No idle time yet: admission waits on the idle record.
  std::atomic<int> result{-5};
  std::thread waiter([&] { result = IDLE_waitUntilIdle(idle.get()); });
  ASSERT_TRUE(TDB_addThread(tdb.get(), 7));
  std::atomic<int> emptied{-5};
  std::thread drain([&] { emptied = TDB_waitUntilEmpty(tdb.get(), 1); });
  drain.join();
  EXPECT_EQ(emptied.load(), 0);  // bounded: still one thread registered
  g_cancel = 1;
  IDLE_interruptWaitingOperation(idle.get());
  waiter.join();
  EXPECT_EQ(result.load(), -1);
  int count = -1;
  kavo::OpenSSLPtr<TDB_ThreadId> ids(TDB_getThreadIDList(tdb.get(), &count));
  ASSERT_TRUE(ids);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ids.get()[0], 7u);
  TDB_removeThread(tdb.get(), 7);
  EXPECT_EQ(TDB_waitUntilEmpty(tdb.get(), 1), 1);
  EXPECT_EQ(TDB_getThreadIDList(tdb.get(), &count), nullptr);
  EXPECT_EQ(count, 0);
  ERR_clear_error();
  g_cancel = 0;
}

// A producer beyond its share of the request threads gets one more only
// while a share's worth stay free besides.
TEST(ThreadShares, RuleAndItsBookkeeping) {
  struct Row {
    int held, busy;
    bool admitted;
  } rows[] = {
      {0, 0, true},     {79, 300, true},   {80, 0, true},     {80, 239, true},
      {80, 240, false}, {200, 240, false}, {300, 319, false}, {0, 319, true},
  };
  for (const Row &r : rows)
    EXPECT_EQ(SG_shareAdmits(r.held, r.busy, 320, 80), r.admitted ? 1 : 0)
        << r.held << " of " << r.busy;

  // TDB_shareTake counts the registered request threads as busy.
  g_cancel = 0;
  TdbPtr tdb(TDB_new(SG_THREAD_LIMIT, cancel_flag));
  for (TDB_ThreadId id = 1; id <= SG_THREAD_LIMIT - SG_THREAD_SHARE; ++id)
    ASSERT_TRUE(TDB_addThread(tdb.get(), id));
  for (int i = 0; i < SG_THREAD_SHARE; ++i)
    ASSERT_EQ(TDB_shareTake(tdb.get(), "a:10.0.0.1"), 1) << i;
  EXPECT_EQ(TDB_shareTake(tdb.get(), "a:10.0.0.1"), 0);
  EXPECT_EQ(TDB_shareTake(tdb.get(), "p:p1"),
            1);  // every key has a share of its own
  TDB_shareRelease(tdb.get(), "a:10.0.0.1");
  EXPECT_EQ(TDB_shareTake(tdb.get(), "a:10.0.0.1"), 1);
  EXPECT_EQ(TDB_shareTake(tdb.get(), "a:10.0.0.1"), 0);
  // Threads ending leave room for more than the share.
  TDB_removeThread(tdb.get(), 1);
  EXPECT_EQ(TDB_shareTake(tdb.get(), "a:10.0.0.1"), 1);
  for (TDB_ThreadId id = 2; id <= SG_THREAD_LIMIT - SG_THREAD_SHARE; ++id)
    TDB_removeThread(tdb.get(), id);
  for (int i = 0; i < SG_THREAD_SHARE + 1; ++i)
    TDB_shareRelease(tdb.get(), "a:10.0.0.1");
  TDB_shareRelease(tdb.get(), "p:p1");
}

// Connections before their peers are named, each with the far end of a
// socket pair to see it cut with.
class Unnamed {
 public:
  Unnamed() : tdb_(TDB_new(SG_THREAD_LIMIT, cancel_flag)) {}
  ~Unnamed() {
    for (Conn &c : conns_) {
      TDB_releaseUnnamed(tdb_.get(), &c.ticket);
      close(c.near);
      close(c.far);
    }
  }
  TDB *tdb() { return tdb_.get(); }
  // Admits n connections of address: how many got places.
  int admit(const std::string &address, bool stranger, int n) {
    int admitted = 0;
    for (int i = 0; i < n; ++i) {
      Conn c;
      snprintf(c.ticket.address, sizeof c.ticket.address, "a:%s",
               address.c_str());
      c.ticket.stranger = stranger ? 1 : 0;
      c.address = address;
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
      c.near = pair[0];
      c.far = pair[1];
      if (TDB_admitUnnamed(tdb_.get(), &c.ticket, c.near)) {
        c.index = held_[address]++;
        ++admitted;
      } else {
        c.index = -1;
      }
      conns_.push_back(c);
    }
    return admitted;
  }
  // The admitted connections that were cut: "address#index" of each, the
  // index counting the address's admitted connections from 0.
  std::vector<std::string> cut() {
    std::vector<std::string> out;
    for (Conn &c : conns_) {
      if (c.index < 0) continue;
      char byte;
      bool eof = recv(c.far, &byte, 1, MSG_DONTWAIT) == 0;
      if (c.ticket.held) {
        EXPECT_EQ(eof, TDB_unnamedWasCut(tdb_.get(), &c.ticket) == 1)
            << c.address << "#" << c.index;
      }
      if (eof) out.push_back(c.address + "#" + std::to_string(c.index));
    }
    return out;
  }
  // Gives back the places of the address's first admitted connection.
  void release_first(const std::string &address) {
    for (Conn &c : conns_)
      if (c.address == address && c.index == 0)
        TDB_releaseUnnamed(tdb_.get(), &c.ticket);
  }

 private:
  struct Conn {
    SG_UNNAMED ticket = {};
    std::string address;
    int index = -1;
    int near = -1, far = -1;
  };
  TdbPtr tdb_;
  std::vector<Conn> conns_;
  std::map<std::string, int> held_;
};

// Before its peer is named a connection holds a place of the unnamed pool
// and, from an address the antidos list does not name, of the strangers'
// pool.  One address may fill a pool while nobody else needs it; a
// newcomer of an address holding fewer places than the one holding the
// most takes that one's oldest place, and its connection is cut.
TEST(ThreadShares, UnnamedPlacesGoWhereTheyAreNeeded) {
  g_cancel = 0;
  struct Step {
    std::string address;
    bool stranger;
    int count, admitted;
  };
  struct Row {
    const char *what;
    std::vector<Step> steps;
    std::vector<std::string> cut;
    int unnamed, strangers;  // places held at the end
  } rows[] = {
      {"one stranger address fills the strangers' pool alone",
       {{"10.0.0.1", true, SG_STRANGER_LIMIT + 20, SG_STRANGER_LIMIT}},
       {},
       SG_STRANGER_LIMIT,
       SG_STRANGER_LIMIT},
      {"a newcomer takes the oldest place of the address holding the most",
       {{"10.0.0.1", true, SG_STRANGER_LIMIT, SG_STRANGER_LIMIT},
        {"10.0.0.2", true, 2, 2}},
       {"10.0.0.1#0", "10.0.0.1#1"},
       SG_STRANGER_LIMIT,
       SG_STRANGER_LIMIT},
      {"one that would hold as many as the most waits",
       {{"10.0.0.1", true, SG_STRANGER_LIMIT / 2, SG_STRANGER_LIMIT / 2},
        {"10.0.0.2", true, SG_STRANGER_LIMIT / 2, SG_STRANGER_LIMIT / 2},
        {"10.0.0.1", true, 1, 0},
        {"10.0.0.3", true, 1, 1}},
       {"10.0.0.1#0"},
       SG_STRANGER_LIMIT,
       SG_STRANGER_LIMIT},
      {"one place behind the most waits: no trading back and forth",
       {{"10.0.0.1", true, 40, 40},
        {"10.0.0.2", true, 39, 39},
        {"10.0.0.3", true, 1, 1},
        {"10.0.0.2", true, 1, 0},
        {"10.0.0.4", true, 1, 1}},
       {"10.0.0.1#0"},
       SG_STRANGER_LIMIT,
       SG_STRANGER_LIMIT},
      {"many addresses: the newcomer cuts the busiest",
       {{"10.0.0.1", true, 10, 10},
        {"10.0.0.2", true, 40, 40},
        {"10.0.0.3", true, 30, 30},
        {"10.0.0.4", true, 1, 1}},
       {"10.0.0.2#0"},
       SG_STRANGER_LIMIT,
       SG_STRANGER_LIMIT},
      {"a listed address alone fills the unnamed pool",
       {{"10.0.1.1", false, SG_UNNAMED_LIMIT + 5, SG_UNNAMED_LIMIT},
        {"10.0.0.1", true, 1, 1}},
       {"10.0.1.1#0"},
       SG_UNNAMED_LIMIT,
       1},
      {"a full strangers' pool gives up a stranger's place, not a listed one",
       {{"10.0.1.1", false, SG_UNNAMED_LIMIT - SG_STRANGER_LIMIT,
         SG_UNNAMED_LIMIT - SG_STRANGER_LIMIT},
        {"10.0.0.1", true, SG_STRANGER_LIMIT, SG_STRANGER_LIMIT},
        {"10.0.0.2", true, 1, 1}},
       {"10.0.0.1#0"},
       SG_UNNAMED_LIMIT,
       SG_STRANGER_LIMIT},
      {"a full unnamed pool gives up the busiest address's place",
       {{"10.0.0.1", true, 30, 30},
        {"10.0.1.1", false, SG_UNNAMED_LIMIT - 30, SG_UNNAMED_LIMIT - 30},
        {"10.0.1.2", false, 1, 1}},
       {"10.0.1.1#0"},
       SG_UNNAMED_LIMIT,
       30},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Unnamed u;
    for (const Step &st : r.steps)
      EXPECT_EQ(u.admit(st.address, st.stranger, st.count), st.admitted)
          << st.address;
    EXPECT_EQ(u.cut(), r.cut);
    int strangers = -1;
    EXPECT_EQ(TDB_unnamedCount(u.tdb(), &strangers), r.unnamed);
    EXPECT_EQ(strangers, r.strangers);
  }
}

// Places go back once, named or cut, however often they are given back.
TEST(ThreadShares, UnnamedPlacesGoBackOnce) {
  g_cancel = 0;
  Unnamed u;
  ASSERT_EQ(u.admit("10.0.0.1", true, SG_STRANGER_LIMIT), SG_STRANGER_LIMIT);
  ASSERT_EQ(u.admit("10.0.0.2", true, 1), 1);  // cuts 10.0.0.1#0
  int strangers = -1;
  EXPECT_EQ(TDB_unnamedCount(u.tdb(), &strangers), SG_STRANGER_LIMIT);
  u.release_first("10.0.0.1");  // cut already: nothing more goes back
  u.release_first("10.0.0.1");
  EXPECT_EQ(TDB_unnamedCount(u.tdb(), &strangers), SG_STRANGER_LIMIT);
  u.release_first("10.0.0.2");
  u.release_first("10.0.0.2");
  EXPECT_EQ(TDB_unnamedCount(u.tdb(), &strangers), SG_STRANGER_LIMIT - 1);
  EXPECT_EQ(strangers, SG_STRANGER_LIMIT - 1);
  // The room is taken without a cut.
  EXPECT_EQ(u.admit("10.0.0.1", true, 1), 1);
  EXPECT_EQ(u.cut(), std::vector<std::string>{"10.0.0.1#0"});
}

// Named, a connection counts against its organisation alone, under the
// producers' rule, and its streams under a cap of their own.
TEST(ThreadShares, TheOrganisationsOnceNamed) {
  g_cancel = 0;
  TdbPtr tdb(TDB_new(SG_THREAD_LIMIT, cancel_flag));
  // An organisation passes its share only while as many threads stay
  // free besides: the only organisation of a small exchange may use every
  // idle thread, but never the last SG_THREAD_SHARE.
  for (int i = 0; i < SG_THREAD_SHARE + 1; ++i)
    ASSERT_EQ(TDB_shareTake(tdb.get(), "o:c1"), 1) << i;
  for (TDB_ThreadId id = 1; id <= SG_THREAD_LIMIT - SG_THREAD_SHARE; ++id)
    ASSERT_TRUE(TDB_addThread(tdb.get(), id));
  EXPECT_EQ(TDB_shareTake(tdb.get(), "o:c1"), 0);
  EXPECT_EQ(TDB_shareTake(tdb.get(), "o:c2"), 1);  // below its share
  for (int i = 0; i < SG_THREAD_SHARE + 1; ++i)
    TDB_shareRelease(tdb.get(), "o:c1");
  TDB_shareRelease(tdb.get(), "o:c2");
}

// An organisation's streams: more than SG_ORG_STREAMS only while
// SG_THREAD_SHARE threads stay free besides, by the threads registered at
// the time of the take.
TEST(ThreadShares, StreamsBeyondTheirPartOnlyWithoutContention) {
  struct Row {
    const char *what;
    int busy;  // threads registered
    int held;  // streams the organisation holds
    int admitted;
  } rows[] = {
      {"idle daemon, below the part", 0, 0, 1},
      {"idle daemon, past the part", 0, SG_ORG_STREAMS + 8, 1},
      {"more than a share free", SG_THREAD_LIMIT - SG_THREAD_SHARE - 1,
       SG_ORG_STREAMS, 1},
      {"contention, below the part", SG_THREAD_LIMIT - SG_THREAD_SHARE,
       SG_ORG_STREAMS - 1, 1},
      {"contention, at the part", SG_THREAD_LIMIT - SG_THREAD_SHARE,
       SG_ORG_STREAMS, 0},
      {"every thread busy, past the part", SG_THREAD_LIMIT, SG_ORG_STREAMS + 8,
       0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TdbPtr tdb(TDB_new(SG_THREAD_LIMIT, cancel_flag));
    // Taken while nothing else runs: the part does not bite then.
    for (int i = 0; i < r.held; ++i)
      ASSERT_EQ(TDB_shareTakeWithin(tdb.get(), "s:c1", SG_ORG_STREAMS), 1) << i;
    for (TDB_ThreadId id = 1; id <= static_cast<TDB_ThreadId>(r.busy); ++id)
      ASSERT_TRUE(TDB_addThread(tdb.get(), id));
    EXPECT_EQ(TDB_shareTakeWithin(tdb.get(), "s:c1", SG_ORG_STREAMS),
              r.admitted);
    // Another organisation's streams have their own part.
    EXPECT_EQ(TDB_shareTakeWithin(tdb.get(), "s:c2", SG_ORG_STREAMS), 1);
    TDB_shareRelease(tdb.get(), "s:c2");
    if (r.admitted) {
      TDB_shareRelease(tdb.get(), "s:c1");
      // What was given back can be taken again.
      EXPECT_EQ(TDB_shareTakeWithin(tdb.get(), "s:c1", SG_ORG_STREAMS), 1);
    }
  }
}

TEST(IdleRecord, SharesOfSamples) {
  IdlePtr idle(IDLE_new(cancel_flag));
  struct Row {
    const char *what;
    std::string text;
    int share;
  } rows[] = {
      {"since boot", stat_line(100, 0, 100, 800), 800},
      {"half idle", stat_line(150, 0, 150, 900), 500},
      {"identical samples", stat_line(150, 0, 150, 900), 0},
      {"busy", stat_line(250, 0, 250, 900), 0},
      {"user counter wrapped at 32 bits",
       stat_line(4294967296ULL + 10, 0, 250, 1000), 0},
  };
  for (const Row &r : rows) {
    ASSERT_TRUE(IDLE_updateFromText(idle.get(), r.text.c_str())) << r.what;
    EXPECT_EQ(IDLE_share(idle.get()), r.share) << r.what;
  }
  EXPECT_FALSE(IDLE_updateFromText(idle.get(), "cpu x y\n"));
  ERR_clear_error();
  EXPECT_TRUE(IDLE_update(idle.get()));  // the machine's own /proc/stat
}

TEST(PeerTexts, FaultCodeGrammarAndPrintableLogText) {
  struct Code {
    const char *code;
    int ok;
  } codes[] = {
      {"Server.Adapter.Broken", 1},
      {"SOAP-ENV:Client", 1},
      {"Server.Bad\nInjected", 0},
      {"", 0},
      {".Server", 0},
      {"Server Broken", 0},
      {"Server\x1b[31m", 0},
      {nullptr, 0},
  };
  for (const Code &c : codes)
    EXPECT_EQ(RECO_isFaultCodeText(c.code), c.ok) << (c.code ? c.code : "null");
  EXPECT_EQ(RECO_isFaultCodeText(std::string(129, 'a').c_str()), 0);
  kavo::OpenSSLPtr<char> shown(SG_printable("p1\r\nfake: line\x7f\x01"));
  EXPECT_STREQ(shown.get(), "p1??fake: line??");
  kavo::OpenSSLPtr<char> null_shown(SG_printable(nullptr));
  EXPECT_STREQ(null_shown.get(), "(null)");
}

}  // namespace
