#include "core/alerts.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <syslog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/errlib.h"
#include "core/log.h"
#include "core/monitormessage.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "tests/support/directory.h"
#include "tests/support/fake_sendmail.h"
#include "tests/support/monitor_listener.h"
#include "tests/support/nstest.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/testsupport.h"

namespace {

// Frees the strings as well as the stack, so a list held in a List must own its strings, allocated
// through OpenSSL.
void list_free(STACK_OF(OPENSSL_STRING) * list) {
  sk_OPENSSL_STRING_pop_free(list, [](char *s) { OPENSSL_free(s); });
}
using List = kavo::Ptr<STACK_OF(OPENSSL_STRING), list_free>;

// The items are duplicated because list_free hands them to OPENSSL_free, which a string literal
// would not survive.
List list_of(std::initializer_list<const char *> items) {
  List list(sk_OPENSSL_STRING_new_null());
  for (const char *item : items)
    sk_OPENSSL_STRING_push(list.get(), OPENSSL_strdup(item));
  return list;
}

// Copies the strings, so the result outlives the list. A null list gives an empty vector, as its
// count is -1 and the loop never starts.
std::vector<std::string> items(const STACK_OF(OPENSSL_STRING) * list) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); ++i)
    out.emplace_back(sk_OPENSSL_STRING_value(list, i));
  return out;
}

// The part of an error entry that the tests compare. Two queues are equal when they hold the same
// codes and data in the same order.
struct Queued {
  unsigned long code;
  std::string data;
  bool operator==(const Queued &) const = default;
};

// Must leave the queue as it is: tests call it halfway through a sequence and go on working with
// the same entries.
std::vector<Queued> queue() {
  std::vector<Queued> out;
  for (const kavo::err::Entry &e : kavo::err::snapshot())
    out.push_back({e.code, e.data});
  return out;
}

// The error queue belongs to the thread and outlives a test. It is emptied before, so that
// leftovers do not count, and after, so that nothing reaches the next test.
class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(AlertsTest, RecipientsStartWithRootWhenAsked) {
  // Nobody asked for gives a null pointer, not an empty list.
  EXPECT_EQ(prepareRecipients(0, 0, nullptr, nullptr), nullptr);
  List root(prepareRecipients(1, 0, nullptr, nullptr));
  ASSERT_TRUE(root);
  EXPECT_EQ(items(root.get()), std::vector<std::string>{"root"});
  // A name, even an empty one, makes a list whatever the flags say.  (No
  // look-up happens here: an empty name is not looked up, and the
  // directory's zone is read once, by the suite below.)
  List named(prepareRecipients(0, 0, "", nullptr));
  ASSERT_TRUE(named);
  EXPECT_EQ(sk_OPENSSL_STRING_num(named.get()), 0);
}

TEST_F(AlertsTest, MoveListItemsEmptiesTheSource) {
  List from = list_of({"a@example.org", "b@example.org"});
  List to = list_of({"root"});
  // The moved strings go behind those already there, in their old order. Both lists free what they
  // hold at the end, so a string left in both would be freed twice.
  ASSERT_EQ(moveListItems(from.get(), to.get()), 1);
  EXPECT_EQ(sk_OPENSSL_STRING_num(from.get()), 0);
  EXPECT_EQ(items(to.get()), (std::vector<std::string>{"root", "a@example.org",
                                                       "b@example.org"}));
  List empty(sk_OPENSSL_STRING_new_null());
  EXPECT_EQ(moveListItems(empty.get(), to.get()), 1);
  EXPECT_EQ(sk_OPENSSL_STRING_num(to.get()), 3);
}

TEST_F(AlertsTest, ClearLastErrorRemovesOnlyTheNewestEntry) {
  // On an empty queue the call must do nothing.
  ERR_clear_last_error();
  EXPECT_EQ(ERR_peek_error(), 0ul);

  UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  ERR_add_error_data(1, "oldest");
  UTILerr(UTIL_F_UTIL_STRNDUP, UTIL_R_MALLOC_FAILURE);
  // Two entries are kept here and a third follows. Removing that one must bring back exactly these
  // two, with the text attached to the first.
  std::vector<Queued> two = queue();
  UTILerr(UTIL_F_UTIL_VSPRINTF, UTIL_R_INVALID_ARGUMENT);
  ERR_add_error_data(1, "newest");
  ERR_clear_last_error();
  EXPECT_EQ(queue(), two);
  EXPECT_STREQ(ERRLIB_oldestFunction(), "UTIL_strdup");
  // Two entries are left, so two calls empty the queue.
  ERR_clear_last_error();
  ERR_clear_last_error();
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

// The four addresses all differ, so each one in a result tells which look-up it came from.
constexpr char kDirectory[] = R"({
  "zone": "dir.test",
  "consumers": {"C1": {"contacts": ["a@c1.test", "b@c1.test"]}},
  "producers": {"P1": {"contacts": ["p@p1.test"]}},
  "contacts": ["central@dir.test"]
})";

// The directory lists contacts for two organisations and the centre; one
// top directory serves the whole suite, since the monitoring socket table
// is filled once per process.
class AlertsWithDirectory : public ::testing::Test {
 protected:
  // var/run has to exist before SetUp creates a listener on a path inside it.
  static void SetUpTestSuite() {
    top_ = new kavo::test::TempTopDir;
    top_->make_dir("var/run");
    zone_dir_ = new kavo::test::TempDir;
    server_ = new kavo::test::DirectoryServer(zone_dir_->path(), kDirectory);
  }
  // The server was given the path of zone_dir_, so it goes before that directory.
  static void TearDownTestSuite() {
    delete server_;
    delete zone_dir_;
    delete top_;
  }
  void SetUp() override {
    ERR_clear_error();
    recorder_ = std::make_unique<kavo::test::MonitorListener>(
        top_->file("var/run/sender_socket"));
  }
  void TearDown() override { ERR_clear_error(); }

  static kavo::test::TempTopDir *top_;
  static kavo::test::TempDir *zone_dir_;
  static kavo::test::DirectoryServer *server_;
  // Owned by the single test, which can drop it early to act out that nobody listens.
  std::unique_ptr<kavo::test::MonitorListener> recorder_;
};

kavo::test::TempTopDir *AlertsWithDirectory::top_ = nullptr;
kavo::test::TempDir *AlertsWithDirectory::zone_dir_ = nullptr;
kavo::test::DirectoryServer *AlertsWithDirectory::server_ = nullptr;

using Strings = std::vector<std::string>;

TEST_F(AlertsWithDirectory, RecipientsComeFromTheDirectory) {
  struct Case {
    int root, central;
    const char *me, *other;
    Strings want;  // "root" first when asked, the rest in any order
  } cases[] = {
      {1,
       1,
       "C1",
       "P1",
       {"root", "central@dir.test", "a@c1.test", "b@c1.test", "p@p1.test"}},
      {0, 1, nullptr, nullptr, {"central@dir.test"}},
      {0, 0, "C1", nullptr, {"a@c1.test", "b@c1.test"}},
      {0, 0, nullptr, "P1", {"p@p1.test"}},
      {0, 0, "C9", "P1", {"p@p1.test"}},  // nobody listed for C9
      {1, 0, "", "", {"root"}},           // empty names are not looked up
  };
  // With an entry already queued, a look-up that clears the whole queue is caught as well as one
  // that adds to it.
  UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  std::vector<Queued> before = queue();
  for (const Case &c : cases) {
    List list(prepareRecipients(c.root, c.central, c.me, c.other));
    ASSERT_TRUE(list);
    Strings got = items(list.get());
    // The place of root is checked before the sort below loses the order.
    if (c.root) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), "root");
    }
    Strings want = c.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << (c.me ? c.me : "-") << " "
                         << (c.other ? c.other : "-");
    EXPECT_EQ(queue(), before);
  }
}

TEST_F(AlertsWithDirectory, MonitoringAlertGoesToPushrelay) {
  UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  std::vector<Queued> before = queue();
  struct Case {
    const char *code, *text;
    std::vector<std::pair<long, std::string>> want;
  } cases[] = {
      {"Server.Proxy.Failed",
       "it broke",
       {{PARAM_errorCode, "Server.Proxy.Failed"},
        {PARAM_errorString, "it broke"}}},
      {"Client.Bad", nullptr, {{PARAM_errorCode, "Client.Bad"}}},
  };
  for (const Case &c : cases) {
    sendToMonitors(c.code, c.text);
    auto got = recorder_->next_message();
    ASSERT_TRUE(got) << c.code;
    EXPECT_EQ(got->type, MSG_Alert);
    // A null text leaves its parameter out; it is not sent as an empty string.
    EXPECT_EQ(got->strings, c.want);
    EXPECT_TRUE(got->integers.empty());
  }
  // No fault code, no alert.
  sendToMonitors(nullptr, "quiet");
  EXPECT_FALSE(recorder_->next(200));
  // Nobody listening: the failure stays off the caller's queue.
  recorder_.reset();
  unlink(top_->file("var/run/sender_socket").c_str());
  sendToMonitors("Server.X", "lost");
  EXPECT_EQ(queue(), before);
}

// The whole road of a log line: syslog, the mail agent (a stand-in put
// over its fixed path, hence private namespaces with a directory of their
// own) and pushrelay's socket.
TEST_F(AlertsWithDirectory, LogLineMailsTheContactsAndAlertsMonitoring) {
  kavo::test::expect_in_namespaces([&] {
    kavo::test::DirectoryServer server(zone_dir_->path(), kDirectory);
    kavo::test::SyslogCapture log;
    kavo::test::FakeSendmail mta;
    ASSERT_TRUE(log.install());
    ASSERT_TRUE(mta.install());
    LOG_setup("alertstest", 0, LOG_USER);
    LOG_logAndAlert(LOG_ERR, "Server.Proxy.Failed", 0, 0, "C1", "P1",
                    "10.1.2.3", "adapter %s", "down");
    // One run serves three addresses: the contacts of C1 and P1 share a mail. The count is read
    // right after the call, so the agent must have run by the time it returns.
    ASSERT_EQ(mta.runs(), 1);
    std::string mail = mta.input(1);
    for (const char *address : {"a@c1.test", "b@c1.test", "p@p1.test"})
      EXPECT_NE(mail.find(address), std::string::npos) << address << mail;
    EXPECT_EQ(mail.find("central@dir.test"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Subject: alert Server.Proxy.Failed from proxy C1"),
              std::string::npos)
        << mail;
    EXPECT_NE(mail.find("adapter down"), std::string::npos) << mail;

    auto alert = recorder_->next_message();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->type, MSG_Alert);
    // The text is the formatted one, as in the mail, and the two names and the address are not
    // passed on.
    EXPECT_EQ(alert->strings, (std::vector<std::pair<long, std::string>>{
                                  {PARAM_errorCode, "Server.Proxy.Failed"},
                                  {PARAM_errorString, "adapter down"}}));

    // No names, flags or fault code: no mail and no monitoring message.
    LOG_logAndAlert(LOG_ERR, nullptr, 0, 0, nullptr, nullptr, nullptr, "calm");
    // The count runs on from the first line, so 1 means no further mail.
    EXPECT_EQ(mta.runs(), 1);
    EXPECT_FALSE(recorder_->next(200));
    // Both lines reached syslog, though only the first raised an alert.
    EXPECT_EQ(log.take().size(), 2u);
  });
}

}  // namespace
