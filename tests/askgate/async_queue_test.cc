// The asynchronous query spool: numbering, orphans left by cut-short
// operations, two processes storing at once, back-off settings and the
// modes of what it writes.
#include "askgate/async_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>

#include "core/ktree.h"
#include "core/ptr.h"
#include "tests/support/sysv_cleanup.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::read_file;
using kavo::test::TempTopDir;

// Drives the queue library directly on a spool in a temporary top directory, with "prod1" selected
// before each test begins. Tests either store messages through the library or plant counters and
// leftover branches straight into the tree. They then compare numbers, counters, error reasons and
// file modes with what the queue should show. The helpers all work on queue_, so a test that needs
// another handle has to swap it in. Locks and the tree's root flag outlast a single test and are
// therefore reset around each one.
class AsyncQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KTREE_root_initialized = 0;
    ERR_load_ASYNC_strings();
    base_ = top_.make_dir("var/spool/async");
    ASSERT_TRUE(ASQU_new(&queue_, base_.c_str()));
    ASSERT_TRUE(ASQU_useProducer(queue_, "prod1"));
  }
  void TearDown() override {
    ASQU_free(&queue_);
    // System V locks outlive the process and are keyed on these directories, so they are removed
    // here, while top_ still exists; its destructor runs only after TearDown.
    kavo::test::remove_tree_lock(base_ + "/prod1");
    kavo::test::remove_tree_lock(top_.file("etc/kavo"));
    KTREE_root_initialized = 0;
    ERR_clear_error();
  }

  // Sets the queue's fields as a crash or an older version left them.
  void set_fields(long first, long count, bool with_count = true) {
    // Writes through the tree itself, past the queue's own checks, so that even counters the queue
    // would refuse can be put in place.
    KTree *t = KTREE_new((base_ + "/prod1").c_str());
    ASSERT_TRUE(t);
    KTREE_createBranch(t, "messages");
    EXPECT_TRUE(KTREE_writeInt(t, "first", first));
    if (with_count) {
      EXPECT_TRUE(KTREE_writeInt(t, "count", count));
    }
    KTREE_free(t);
  }
  // Leaves a message branch that the counters know nothing of: only the id is written, and "first"
  // and "count" stay as they are. The id "stale" lets a test tell a replaced branch from one that
  // was reused.
  void orphan(long n) {
    std::string dir = base_ + "/prod1/messages/" + std::to_string(n);
    std::filesystem::create_directories(dir);
    kavo::test::write_file(dir + "/id", "stale");
  }

  // Stores one message; its number, or -1.
  long store(const std::string &id, const std::string &body = "<x/>") {
    AsyncMessage *m = nullptr;
    AsyncMessageParams p = {&m,         queue_,  id.c_str(), time(nullptr),
                            "text/xml", "cons1", "EE1",      "prod1.lookup"};
    if (!ASQU_MSG_new(&p)) return -1;
    FILE *f = ASQU_MSG_createBody(m);
    long n = -1;
    if (f) {
      bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
      // fclose comes first in the expression so that the file is closed even after a short write.
      // It also has to precede ASQU_MSG_store, since the body may still sit in the stdio buffer
      // until then.
      ok = fclose(f) == 0 && ok;
      if (ok && ASQU_MSG_store(m)) n = ASQU_MSG_number(m);
    }
    ASQU_MSG_free(&m);
    return n;
  }
  long field(const char *name) {
    // The result of the read is not checked; -99 is a value that no test expects, so a counter
    // that was not filled in fails the comparison.
    long v = -99;
    ASQU_readQueueInt(queue_, name, &v);
    return v;
  }

  TempTopDir top_;
  std::string base_;
  AsyncQueue *queue_ = nullptr;
};

// Numbers are never reused, and a branch where the next message goes is
// a leftover that the store replaces.
TEST_F(AsyncQueueTest, NumberingTable) {
  struct Case {
    const char *name;
    long first, count;  // -1: a new queue
    long orphan_at;     // -1: none
    long number, first_after, count_after;
  };
  // The next number is first + count: with first 5 and count 2, messages 5 and 6 are waiting, the
  // new one becomes 7 and count goes to 3, while first stays. In the last case the leftover 4 lies
  // before the front, so the store still takes 5 + 0 = 5.
  const Case cases[] = {
      {"new queue", -1, -1, -1, 0, 0, 1},
      {"empty queue keeps counting", 17, 0, -1, 17, 17, 1},
      {"queue with messages", 5, 2, -1, 7, 5, 3},
      {"orphan where the next goes", 5, 2, 7, 7, 5, 3},
      {"orphan of a cut-short delete", 5, 0, 4, 5, 5, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without counters or messages; the producer is selected again because its
    // directory has just been removed.
    std::filesystem::remove_all(base_ + "/prod1");
    ASSERT_TRUE(ASQU_useProducer(queue_, "prod1"));
    if (c.first >= 0) set_fields(c.first, c.count);
    if (c.orphan_at >= 0) orphan(c.orphan_at);
    EXPECT_EQ(store("new-id"), c.number);
    EXPECT_EQ(field("first"), c.first_after);
    EXPECT_EQ(field("count"), c.count_after);
    kavo::OpenSSLPtr<char> id(ASQU_readMsgString(queue_, c.number, "id"));
    ASSERT_TRUE(id);
    EXPECT_STREQ(id.get(), "new-id");
    // Nothing but numbered messages under "messages".
    for (const auto &e :
         std::filesystem::directory_iterator(base_ + "/prod1/messages")) {
      std::string name = e.path().filename();
      EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos)
          << name;
    }
  }
}

// Counters that no run of the queue leaves behind are refused, never
// used: the next number must be one past the last message's.
TEST_F(AsyncQueueTest, InconsistentCountersAreRefused) {
  // The two overflow cases differ: LONG_MAX - 1 plus 5 does not fit in a long at all, while
  // LONG_MAX - 5 plus 5 is exactly LONG_MAX, which fits but leaves no number for the message after
  // it.
  struct Case {
    const char *name;
    long first, count;
    bool with_count;
  } cases[] = {
      {"first without count", 3, 0, false},
      {"negative count", 3, -1, true},
      {"negative first", -2, 1, true},
      {"first + count past the largest number", LONG_MAX - 1, 5, true},
      {"next number past the largest", LONG_MAX - 5, 5, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base_ + "/prod1");
    ASSERT_TRUE(ASQU_useProducer(queue_, "prod1"));
    set_fields(c.first, c.count, c.with_count);
    // Cleared so that the reason read below comes from this store and not from an earlier case.
    ERR_clear_error();
    EXPECT_EQ(store("x"), -1);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()),
              ASYNC_R_INCONSISTENT_QUEUE_STATE);
    if (c.with_count) {
      AsyncQueueState state;
      EXPECT_FALSE(ASQU_getState(queue_, &state));
      EXPECT_FALSE(ASQU_deleteFirstMsg(queue_, -1, nullptr));
    }
  }
}

TEST_F(AsyncQueueTest, DeliveryMovesTheFrontAndNumbersStayUnique) {
  EXPECT_EQ(store("a"), 0);
  EXPECT_EQ(store("b"), 1);
  // The caller names the message it believes is first. Here 0 is at the front, so a delete of 1 is
  // refused and must leave the counters alone.
  EXPECT_FALSE(ASQU_deleteFirstMsg(queue_, 1, "b"));
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()),
            ASYNC_R_FIRST_MESSAGE_NUMBER_MISMATCH);
  EXPECT_EQ(field("first"), 0);
  EXPECT_TRUE(ASQU_deleteFirstMsg(queue_, 0, "a"));
  // With -1 the number is not compared, only the id. After this delete first is 2 and count is 0,
  // which is why "c" gets number 2 below.
  EXPECT_TRUE(ASQU_deleteFirstMsg(queue_, -1, "b"));
  EXPECT_EQ(field("count"), 0);
  EXPECT_FALSE(ASQU_deleteFirstMsg(queue_, -1, nullptr));
  // An empty queue goes on from where it was.
  EXPECT_EQ(store("c"), 2);
  long when = 0;
  char *id = nullptr;
  EXPECT_EQ(ASQU_lastSuccess(queue_, &when, &id), 1);
  EXPECT_STREQ(id, "b");
  // The id returned by ASQU_lastSuccess belongs to the caller.
  OPENSSL_free(id);
}

// Two processes store 200 messages each: every number is used once, in
// one run without gaps, and the count is exact.
TEST_F(AsyncQueueTest, TwoProcessesStoreConcurrently) {
  constexpr int kEach = 200;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      AsyncQueue *q = nullptr;
      int failures = 0;
      // Each child opens a queue of its own instead of sharing the handle inherited through fork.
      if (!ASQU_new(&q, base_.c_str()) || !ASQU_useProducer(q, "prod1"))
        _exit(2);
      // store() uses queue_, so the child's handle takes its place for the loop and is swapped
      // back before it is freed.
      std::swap(q, queue_);
      for (int i = 0; i < kEach; ++i)
        if (store(std::to_string(c) + "-" + std::to_string(i)) < 0) ++failures;
      std::swap(q, queue_);
      ASQU_free(&q);
      // _exit skips destructors and the rest of the test run, so a child cannot remove the
      // temporary directory that its sibling and the parent still use.
      _exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(field("first"), 0);
  EXPECT_EQ(field("count"), 2 * kEach);
  std::set<std::string> ids;
  for (long n = 0; n < 2 * kEach; ++n) {
    kavo::OpenSSLPtr<char> id(ASQU_readMsgString(queue_, n, "id"));
    ASSERT_TRUE(id) << n;
    ids.insert(id.get());
  }
  // 400 distinct ids under the numbers 0 to 399 show that no store overwrote another's message.
  EXPECT_EQ(ids.size(), static_cast<size_t>(2 * kEach));
}

// Messages are private to the installation's group whatever the umask of
// the process that stores them.
TEST_F(AsyncQueueTest, ModesDoNotDependOnTheUmask) {
  // With a umask of 0 nothing is masked off, so the modes seen below are exactly those the library
  // asks for. The old value is restored before the first assertion that could leave the test.
  mode_t old = umask(0);
  long n = store("m");
  umask(old);
  ASSERT_EQ(n, 0);
  struct stat st;
  std::string dir = base_ + "/prod1/messages/0";
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  ASSERT_EQ(stat((dir + "/message").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(read_file(dir + "/message"), "<x/>");
  int fd = ASQU_openSendResult(queue_, O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(stat((base_ + "/prod1/lastsendresult").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// The name becomes a directory under the spool, so an empty name, a dot entry or one with a slash
// would lead to the spool itself, above it or deeper than one level.
TEST_F(AsyncQueueTest, ProducerNamesThatAreNotOnePathComponent) {
  for (const char *name : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(ASQU_useProducer(queue_, name)) << name;
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()),
              ASYNC_R_INVALID_PRODUCER_SHORTNAME);
  }
}

TEST_F(AsyncQueueTest, BackOffSettingsAreClamped) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, long>> keys;
    int64_t base, max, senders;
  };
  // The three settings count only together: if one is missing, all defaults apply. Otherwise each
  // is raised to at least 1 and held to its upper limit, and the maximum delay is never below the
  // base, so 600 with 60 gives 600 and 600. The huge values are multiples of 2^32, so cutting them
  // to 32 bits would give 0 instead of the limit.
  const Case cases[] = {
      {"none", {}, 300, 18000, 1000},
      {"one missing",
       {{"proxy/async/basedelay", 10}, {"proxy/async/maxsenders", 5}},
       300,
       18000,
       1000},
      {"sane",
       {{"proxy/async/basedelay", 10},
        {"proxy/async/maxdelay", 100},
        {"proxy/async/maxsenders", 5}},
       10,
       100,
       5},
      {"zero and negative",
       {{"proxy/async/basedelay", 0},
        {"proxy/async/maxdelay", -5},
        {"proxy/async/maxsenders", -1}},
       1,
       1,
       1},
      {"huge",
       {{"proxy/async/basedelay", 1L << 40},
        {"proxy/async/maxdelay", 1L << 50},
        {"proxy/async/maxsenders", 1L << 40}},
       ASQU_MAX_DELAY,
       ASQU_MAX_DELAY,
       ASQU_MAX_SENDERS},
      {"max below base",
       {{"proxy/async/basedelay", 600},
        {"proxy/async/maxdelay", 60},
        {"proxy/async/maxsenders", 2}},
       600,
       600,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(top_.file("etc/kavo"));
    KTree *t = KTREE_new(top_.file("etc/kavo").c_str());
    for (const auto &[key, value] : c.keys) KTREE_writeInt(t, key, value);
    KTREE_free(t);
    AsyncConfig config{};
    EXPECT_TRUE(ASQU_readConfig(&config));
    EXPECT_EQ(config.basedelay, c.base);
    EXPECT_EQ(config.maxdelay, c.max);
    EXPECT_EQ(config.maxsenders, c.senders);
  }
}

TEST_F(AsyncQueueTest, NextSendTimeDoublesUpToTheLimit) {
  AsyncConfig config{300, 18000, 1000};
  // The delay is 300 for the first attempt and doubles with each further one, counted from the
  // last attempt at 1000: three attempts give 1000 + 1200 = 2200. Seven would give 300 * 64 =
  // 19200, which is held to 18000, hence 19000. A count of 40 checks that a very large doubling
  // still ends at the limit.
  const std::pair<long, long> cases[] = {{0, 1300}, {1, 1300},  {2, 1600},
                                         {3, 2200}, {7, 19000}, {40, 19000}};
  for (auto [sendcount, expected] : cases) {
    AsyncQueueState s{1, 0, sendcount, 1000};
    EXPECT_EQ(ASQU_nextSendTime(&s, &config), expected) << sendcount;
  }
  // With no message waiting there is nothing to send, so the time is 0 whatever the attempts
  // recorded.
  AsyncQueueState empty{0, 0, 3, 1000};
  EXPECT_EQ(ASQU_nextSendTime(&empty, &config), 0);
}

// The library's tables also carry the log module's entries; where a
// number is shared the queue's own entry is the one in force.
TEST_F(AsyncQueueTest, ErrorTablesCarryTheLogModulesEntries) {
  const int lib = ERRLIB_number(&ASYNC_error_library);
  const std::pair<int, const char *> functions[] = {
      {122, "ASLO_append_log"},
      {133, "ASLO_STRINGSTOESCAPECODES"},
      {126, "FINISH_MESSAGE_STORE"},
      {129, "STRINGSTOESCAPECODES"}};
  for (auto [code, name] : functions)
    EXPECT_STREQ(ERRLIB_functionName(lib, code), name) << code;
  const std::pair<int, const char *> reasons[] = {
      {124, "empty record"},
      {139, "incorrect state field"},
      {131, "ktree movebranch error"},
      {134, "cannot sync message to disk"}};
  // The function part of the packed code is 0 because reason texts are looked up by library and
  // reason alone.
  for (auto [code, text] : reasons)
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(lib, 0, code)), text) << code;
}

}  // namespace
