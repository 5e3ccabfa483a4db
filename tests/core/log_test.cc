/*
 * Exercises alert logging end to end: what reaches syslog, what the mail agent is handed, and what
 * is left on the OpenSSL error queue. Cases that log run through in_namespaces, which puts a
 * syslog capture and a fake mail agent in place, sets the log identity and then hands both to the
 * test body. The body raises an alert, drains the captured lines with take() and compares the
 * agent's numbered runs. Because take() empties the capture, each check covers just the lines
 * logged since the one before. The last two tests add the background alert sender, where mail
 * leaves later than the call that raised it.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/dynwarning.h"
#include "core/errlib.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "tests/support/fake_sendmail.h"
#include "tests/support/nstest.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/testsupport.h"

namespace {

using kavo::test::expect_in_namespaces;
using kavo::test::FakeSendmail;
using kavo::test::SyslogCapture;
using kavo::test::SyslogLine;

// With sendmail, -t takes the recipients from the message headers and -i keeps a lone dot from
// ending the input. No recipient appears as an argument, so the tests look for them in the To:
// line of the input.
const std::vector<std::string> kMailArgs = {"-t", "-i"};

std::vector<std::string> messages(const std::vector<SyslogLine> &lines) {
  std::vector<std::string> out;
  for (const SyslogLine &line : lines) out.push_back(line.message);
  return out;
}

// Reads the queue without consuming it, so a test can compare the codes before and after a call to
// show that logging left them alone.
std::vector<unsigned long> queued_codes() {
  std::vector<unsigned long> codes;
  for (const kavo::err::Entry &e : kavo::err::snapshot())
    codes.push_back(e.code);
  return codes;
}

// ERR_add_error_data attaches to the newest entry, so "detail" belongs to the second error and the
// first carries no data.
void queue_two_errors() {
  UTILerr(UTIL_F_UTIL_STRDUP, UTIL_R_MALLOC_FAILURE);
  UTILerr(UTIL_F_UTIL_VSPRINTF, UTIL_R_INVALID_ARGUMENT);
  ERR_add_error_data(1, "detail");
}

// Builds the expected text with the same function the log calls are compared against. The result
// depends on the error queue at that moment, so call it while the errors are still queued. A null
// result becomes an empty string.
std::string dynwarning(const char *text, int all) {
  char *s = UTIL_dynwarning(text, all);
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

// Every case runs in its own namespaces with syslog captured and the
// stand-in mail agent in place.
class LogTest : public ::testing::Test {
 protected:
  // The error queue belongs to the thread and outlives a test, so entries from an earlier case
  // would otherwise show up in the texts checked here.
  void SetUp() override {
    ERR_load_UTIL_strings();
    ERR_clear_error();
  }

  // Runs body with a fresh capture and agent. A failed ASSERT returns from the lambda, so neither
  // LOG_setup nor body runs unless both are installed.
  void in_namespaces(
      const std::function<void(SyslogCapture &, FakeSendmail &)> &body) {
    expect_in_namespaces([&] {
      SyslogCapture log;
      FakeSendmail mta;
      ASSERT_TRUE(log.install());
      ASSERT_TRUE(mta.install());
      LOG_setup("logtest", 0, LOG_USER);
      body(log, mta);
    });
  }
};

TEST_F(LogTest, PlainLineGoesToSyslogOnlyUnderTheSetUpIdentity) {
  struct Case {
    int option;
    bool with_pid;
  };
  for (const Case &c : {Case{0, false}, Case{LOG_PID, true}}) {
    in_namespaces([&](SyslogCapture &log, FakeSendmail &mta) {
      // Overrides the LOG_USER setup made by in_namespaces; the facility check below shows that
      // the later call wins.
      LOG_setup("logtest", c.option, LOG_LOCAL3);
      LOG_logAndAlert(LOG_ERR, nullptr, 0, 0, nullptr, nullptr, nullptr,
                      "disk %s at %d%%", "full", 99);
      std::vector<SyslogLine> lines = log.take();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].message, "message: disk full at 99%");
      EXPECT_EQ(lines[0].severity, LOG_ERR);
      EXPECT_EQ(lines[0].facility, LOG_LOCAL3);
      // LOG_PID adds the process id to the tag. getpid() is called inside the body, so it names
      // the process that did the logging.
      EXPECT_EQ(lines[0].tag, c.with_pid
                                  ? "logtest[" + std::to_string(getpid()) + "]"
                                  : "logtest");
      EXPECT_EQ(mta.runs(), 0);
    });
  }
}

TEST_F(LogTest, PrefixNamesThePartiesThatAreGiven) {
  struct Case {
    const char *me, *other, *ip, *prefix;
  };
  // A null and an empty party are both left out together with their label: {"ORG1", "", ""} gives
  // just "me: ORG1; ".
  const Case cases[] = {
      {nullptr, nullptr, nullptr, ""},
      {"ORG1", "ORG2", nullptr, "me: ORG1; other party: ORG2; "},
      {"", "ORG2", "10.1.2.3", "other party: ORG2; other party ip: 10.1.2.3; "},
      {"ORG1", nullptr, "10.1.2.3", "me: ORG1; other party ip: 10.1.2.3; "},
      {"ORG1", "", "", "me: ORG1; "},
  };
  in_namespaces([&](SyslogCapture &log, FakeSendmail &) {
    for (const Case &c : cases) {
      LOG_logAndAlert(LOG_WARNING, nullptr, 0, 0, c.me, c.other, c.ip, "x");
      EXPECT_EQ(messages(log.take()),
                std::vector<std::string>{std::string(c.prefix) + "message: x"});
    }
  });
}

TEST(ConcatPairs, KeepsPairsWithValuesInOrder) {
  // Of these nine entries, b (null) and c (empty) lose their pair, and the trailing e has no
  // partner, which leaves a and d.
  const char *pairs[] = {"a", "1", "b", nullptr, "c", "", "d", "4", "e"};
  // The result is released with free, not OPENSSL_free.
  kavo::Ptr<char, free> s(concat_pairs(pairs, 9));
  ASSERT_TRUE(s);
  EXPECT_STREQ(s.get(), "a: 1; d: 4; ");
  // When no pair survives, the result is null rather than an empty string, so callers have to
  // check before using it.
  const char *none[] = {"a", nullptr, "b", ""};
  EXPECT_EQ(concat_pairs(none, 4), nullptr);
  EXPECT_EQ(concat_pairs(pairs, 0), nullptr);
}

TEST_F(LogTest, StackAppendsTheQueueAndLeavesItAlone) {
  in_namespaces([&](SyslogCapture &log, FakeSendmail &) {
    // With nothing queued, asking for the whole queue adds nothing to the text.
    LOG_logAndAlertStack(LOG_ERR, nullptr, 0, 0, nullptr, nullptr, nullptr,
                         "bare", 1);
    EXPECT_EQ(messages(log.take()), std::vector<std::string>{"message: bare"});

    queue_two_errors();
    std::vector<unsigned long> before = queued_codes();
    for (int all : {0, 1}) {
      // Worked out before the logging call, from the same queue. The second pass relies on the
      // first having left both errors in place.
      std::string expected = "message: " + dynwarning("failed", all);
      LOG_logAndAlertStack(LOG_ERR, nullptr, 0, 0, nullptr, nullptr, nullptr,
                           "failed", all);
      EXPECT_EQ(messages(log.take()), std::vector<std::string>{expected});
      EXPECT_EQ(queued_codes(), before);
    }
    // Makes sure the comparison above really covered the error data, and not merely two equal
    // texts without it.
    EXPECT_NE(dynwarning("failed", 1).find("detail"), std::string::npos);
    ERR_clear_error();
  });
}

TEST_F(LogTest, MailToRootCarriesToSubjectAndText) {
  struct Case {
    int priority;
    const char *fault, *me, *subject;
  };
  // LOG_INFO gives an "info" subject without the fault code; LOG_ERR and LOG_ALERT give "alert"
  // with the code when there is one. A null name leaves the subject ending in "proxy ". CR and LF
  // are removed rather than replaced, so "OR\nG\r1" becomes "ORG1".
  const Case cases[] = {
      {LOG_INFO, "Server.Any", "ORG1", "info from proxy ORG1"},
      {LOG_ALERT, "Server.Producer.CannotReceive", "ORG1",
       "alert Server.Producer.CannotReceive from proxy ORG1"},
      {LOG_ERR, nullptr, "ORG1", "alert from proxy ORG1"},
      {LOG_ERR, nullptr, nullptr, "alert from proxy "},
      // Header texts stay on one line.
      {LOG_ERR, "Bad\r\nBcc: evil@example.org", "OR\nG\r1",
       "alert BadBcc: evil@example.org from proxy ORG1"},
  };
  in_namespaces([&](SyslogCapture &log, FakeSendmail &mta) {
    int run = 0;
    for (const Case &c : cases) {
      LOG_logAndAlert(c.priority, c.fault, 1, 0, c.me, nullptr, nullptr,
                      "line one\nline two");
      EXPECT_EQ(log.take().size(), 1u);
      // Runs are numbered from 1, so the incremented counter is also the index for args() and
      // input().
      ASSERT_EQ(mta.runs(), ++run);
      EXPECT_EQ(mta.args(run), kMailArgs);
      EXPECT_EQ(mta.input(run), std::string("To:  root\nSubject: ") +
                                    c.subject + "\n\nline one\nline two\n");
    }
  });
}

TEST_F(LogTest, RecipientsThatAreNotPlainAddressesAreDropped) {
  in_namespaces([&](SyslogCapture &log, FakeSendmail &mta) {
    STACK_OF(OPENSSL_STRING) *to = sk_OPENSSL_STRING_new_null();
    // Two of the six are kept. The ones with a line break, a space, a comma or no text are
    // dropped, which accounts for the four log lines below. The stack holds pointers to literals,
    // so it is freed without freeing its elements.
    for (const char *r : {"root", "bad\r\nBcc: evil@example.org", "two words",
                          "a@example.org,b@example.org", "", "ops@example.org"})
      sk_OPENSSL_STRING_push(to, const_cast<char *>(r));
    LOG_mailAlert(LOG_ERR, to, "Server.X", "ORG1", "text");
    ASSERT_EQ(mta.runs(), 1);
    EXPECT_EQ(mta.input(1),
              "To:  root, ops@example.org\n"
              "Subject: alert Server.X from proxy ORG1\n\ntext\n");
    std::vector<SyslogLine> lines = log.take();
    ASSERT_EQ(lines.size(), 4u);
    for (const SyslogLine &line : lines) {
      EXPECT_EQ(line.message.rfind("message: Dropped alert mail recipient", 0),
                0u)
          << line.message;
      // The notice must not carry the recipient's own line break into the log, where it could pass
      // for a second line.
      EXPECT_EQ(line.message.find_first_of("\r\n"), std::string::npos);
    }

    // Nothing left to mail to: no run at all.
    sk_OPENSSL_STRING_zero(to);
    sk_OPENSSL_STRING_push(to, const_cast<char *>("x y"));
    LOG_mailAlert(LOG_ERR, to, nullptr, nullptr, "text");
    // Still the one run from the first call; the only trace of this one is the notice about "x y".
    EXPECT_EQ(mta.runs(), 1);
    EXPECT_EQ(log.take().size(), 1u);
    sk_OPENSSL_STRING_free(to);
  });
}

TEST_F(LogTest, MailAgentThatCannotStartIsLoggedOnce) {
  in_namespaces([&](SyslogCapture &log, FakeSendmail &) {
    kavo::test::TempDir dir;
    kavo::test::write_file(dir.file("sendmail"), "not a program\n");
    // From here on LOG_MTA_PATH leads to a plain text file, so starting the agent fails with
    // "Permission denied".
    ASSERT_TRUE(kavo::test::bind_over(dir.file("sendmail"), LOG_MTA_PATH));
    queue_two_errors();
    std::vector<unsigned long> before = queued_codes();
    LOG_logAndAlert(LOG_ERR, "Server.X", 1, 0, nullptr, nullptr, nullptr,
                    "boom");
    EXPECT_EQ(messages(log.take()),
              (std::vector<std::string>{
                  "message: boom",
                  "message: Failed to execute MTA: Permission denied"}));
    // The failed start is reported through the log alone and adds nothing to the caller's error
    // queue.
    EXPECT_EQ(queued_codes(), before);
    ERR_clear_error();
  });
}

TEST_F(LogTest, MailAgentFailureIsLoggedAsFailedMail) {
  in_namespaces([&](SyslogCapture &log, FakeSendmail &mta) {
    // The agent starts and counts as a run, but its exit status makes the mail a failure. That
    // notice is logged after the alert itself, at LOG_ALERT although the alert was LOG_ERR.
    mta.set_exit_status(75);
    LOG_logAndAlert(LOG_ERR, nullptr, 1, 0, nullptr, nullptr, nullptr, "boom");
    EXPECT_EQ(mta.runs(), 1);
    std::vector<SyslogLine> lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message.rfind("message: Failed to send alert mail (", 0),
              0u)
        << lines[1].message;
    EXPECT_NE(lines[1].message.find("exit status 75"), std::string::npos)
        << lines[1].message;
    EXPECT_EQ(lines[1].severity, LOG_ALERT);
    EXPECT_EQ(ERR_peek_error(), 0ul);
  });
}

TEST_F(LogTest, LocalLineUsesThePrefixAndMailsRoot) {
  in_namespaces([&](SyslogCapture &log, FakeSendmail &mta) {
    queue_two_errors();
    // Captured while the errors are queued; the log line and the mail text must both contain
    // exactly this.
    std::string with_queue = dynwarning("disk full on /var", 1);
    LOG_logAndAlertLocal(LOG_ERR, "chaind", 1, "disk full on %s", "/var");
    EXPECT_EQ(messages(log.take()),
              std::vector<std::string>{"chaind: " + with_queue});
    ASSERT_EQ(mta.runs(), 1);
    EXPECT_EQ(mta.args(1), kMailArgs);
    EXPECT_EQ(mta.input(1), "To:  root\nSubject: alert chaind from proxy \n\n" +
                                with_queue + "\n");

    ERR_clear_error();
    // Root is mailed here too, although the third argument is 0. As an info mail, its subject
    // leaves out "webvault", which still labels the log line.
    LOG_logAndAlertLocal(LOG_INFO, "webvault", 0, "archived %d", 3);
    EXPECT_EQ(messages(log.take()),
              std::vector<std::string>{"webvault: archived 3"});
    ASSERT_EQ(mta.runs(), 2);
    EXPECT_EQ(mta.input(2),
              "To:  root\nSubject: info from proxy \n\narchived 3\n");
  });
}

// A resident daemon's alerts go out from the alert sender: every line is
// logged at once, one mail of a kind goes out, and the latest of the
// others goes out counting the rest when the sender stops.
TEST_F(LogTest, AlertSenderMailsOneOfAKindAndCountsTheRest) {
  in_namespaces([&](SyslogCapture &log, FakeSendmail &mta) {
    ASSERT_EQ(LOG_startAlertSender(), 1);
    // The capture is read after each line: its socket holds only a few.
    size_t lines = 0;
    // Of the 30 alerts, the first is mailed at once and 29 are held. Stopping mails number 30,
    // whose note counts the other 28. Server.Y is a kind of its own and so is not held; with it,
    // 31 lines are logged.
    for (int i = 1; i <= 30; ++i) {
      LOG_logAndAlert(LOG_ALERT, "Server.X", 1, 0, nullptr, nullptr, nullptr,
                      "stranger %d", i);
      lines += log.take().size();
    }
    LOG_logAndAlert(LOG_ALERT, "Server.Y", 1, 0, nullptr, nullptr, nullptr,
                    "busy");
    EXPECT_EQ(lines + log.take().size(), 31u);
    // The sender mails in the background, so the test polls. Waiting for both first mails before
    // stopping makes the held one run 3.
    EXPECT_TRUE(kavo::test::eventually([&] { return mta.runs() >= 2; },
                                       std::chrono::seconds(20)));
    LOG_stopAlertSender();
    // Checked without polling: the stop returns only once the held mail has gone out.
    ASSERT_EQ(mta.runs(), 3);
    EXPECT_EQ(mta.input(1),
              "To:  root\nSubject: alert Server.X from proxy \n\nstranger 1\n");
    EXPECT_EQ(mta.input(2),
              "To:  root\nSubject: alert Server.Y from proxy \n\nbusy\n");
    EXPECT_EQ(mta.input(3),
              "To:  root\nSubject: alert Server.X from proxy \n\nstranger 30\n"
              "(28 more like this since the last alert of its kind were held "
              "back; each is in the log)\n");
    // Stopped, the calls raise their alerts themselves again.
    LOG_logAndAlert(LOG_ALERT, "Server.X", 1, 0, nullptr, nullptr, nullptr,
                    "after");
    // No polling here either, since without the sender the call runs the agent before it returns.
    EXPECT_EQ(mta.runs(), 4);
  });
}

// A mail agent that takes its time holds only the alert sender.
TEST_F(LogTest, NoLoggingThreadWaitsForTheMailAgent) {
  in_namespaces([&](SyslogCapture &log, FakeSendmail &mta) {
    constexpr int kAgentSeconds = 12;
    // A call that waited for the agent would take at least 12 seconds, so the 6-second bound below
    // tells the two apart with room for a slow machine. The 20-second poll outlasts the delay.
    mta.set_delay(kAgentSeconds);
    ASSERT_EQ(LOG_startAlertSender(), 1);
    auto begin = std::chrono::steady_clock::now();
    LOG_logAndAlert(LOG_ALERT, "Server.X", 1, 0, nullptr, nullptr, nullptr,
                    "slow");
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              std::chrono::seconds(kAgentSeconds / 2));
    EXPECT_EQ(log.take().size(), 1u);
    EXPECT_TRUE(kavo::test::eventually([&] { return mta.runs() == 1; },
                                       std::chrono::seconds(20)));
    LOG_stopAlertSender();
    EXPECT_EQ(mta.input(1),
              "To:  root\nSubject: alert Server.X from proxy \n\nslow\n");
  });
}

}  // namespace
