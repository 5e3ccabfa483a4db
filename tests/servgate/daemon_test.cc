// servgate as a daemon against real peers: the preamble, the first CHI
// message, the verification of signed queries, the response pipeline
// against a scripted adapter, the secure log through chaind (its chain
// verified afterwards), and the daemon's signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/servgate/daemon_harness.h"

namespace {

using kavo::test::servgate::Answer;
using kavo::test::servgate::Daemon;
using kavo::test::servgate::Message;
using kavo::test::servgate::Query;

class ServgateDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->start()) << daemon_->stderr_text();
  }
  void TearDown() override {
    if (daemon_->running()) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->stderr_text();
    }
    if (HasFailure()) std::cerr << daemon_->stderr_text();
  }

  // Expects a signed answer of p1 whose SOAP text holds the echo.
  void expect_echo(const Answer &a) {
    ASSERT_EQ(a.preamble, 0);
    ASSERT_GE(a.messages.size(), 1u) << daemon_->stderr_text();
    ASSERT_EQ(a.messages[0].code, CHI_CODE_SIGNED_MESSAGE)
        << a.messages[0].data;
    EXPECT_EQ(Daemon::verify(a.messages[0].data, daemon_->producer_cert("p1")),
              1);
    EXPECT_NE(Daemon::body_of(a.messages[0].data).find("<answer>ok</answer>"),
              std::string::npos);
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[1].code, CHI_CODE_HTTP_HEADERS);
  }

  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServgateDaemon, SignedQueryIsLoggedPassedToAdapterAndAnsweredSigned) {
  Answer a = daemon_->ask(Query{});
  expect_echo(a);
  EXPECT_NE(a.messages[1].data.find(std::string("Content-Type\0text/xml", 21)),
            std::string::npos);
  ASSERT_EQ(daemon_->adapter_log().size(), 1u);
  EXPECT_EQ(daemon_->log_records(), 1);
  EXPECT_EQ(daemon_->stop(), 0);
  auto [status, out] = daemon_->verify_chain();
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
