// linkfetch's producer mode against servgate itself: the consumer c1's own
// installation, linkfetch run as the web server runs a CGI program, and
// servgate serving p1 with its files from the scripted adapter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/utilities.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/servgate/daemon_harness.h"
#include "tests/support/run_capture.h"

namespace kavo::test::servgate {
namespace {

// linkfetch's deadline for servgate's answer: generous, since how fast a
// busy machine runs servgate is not what this test judges.
constexpr int kProducerSeconds = 60;

class LinkfetchServgate : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>();
    daemon_->tree().set("p1", "schema_uri", "/docs/p1.xsd");
    // Files of the queries in the list only.
    daemon_->tree().set("p1", "query_list", "p1.manual\np1.missing\n");
    ASSERT_TRUE(daemon_->start());
    consumer_ = consumer_dir_.path();
    ASSERT_EQ(system(("mkdir -p " + consumer_ + "/etc/kavo " + consumer_ +
                      "/var/session_cache")
                         .c_str()),
              0);
    kavo::Ptr<KTree, KTREE_free> t(
        KTREE_new((consumer_ + "/etc/kavo").c_str()));
    ASSERT_TRUE(t);
    ASSERT_TRUE(KTREE_writeCert(t.get(), "proxy/certs/current_ca",
                                TestPki::get().ca()));
    ASSERT_TRUE(KTREE_writeInt(t.get(), "proxy/logging/seal_local_active", 0));
    ASSERT_TRUE(KTREE_writeInt(t.get(), "proxy/consumers/producer_timeout",
                               kProducerSeconds));
    std::string b = "proxy/consumers/consumers/c1";
    ASSERT_TRUE(KTREE_createBranch(t.get(), b.c_str()));
    ASSERT_TRUE(KTREE_writeString(t.get(), (b + "/peertype").c_str(), "http"));
    ASSERT_TRUE(KTREE_writeKey(t.get(), (b + "/current_key").c_str(),
                               TestPki::get().org_key(), kPassword));
    ASSERT_TRUE(writeOrgCert(t.get(), "c1", 1, 0, 0, daemon_->consumer_cert()));
    std::string saved = getenv("KAVOTOP");
    setenv("KAVOTOP", consumer_.c_str(), 1);
    UTIL_resetKavoTop();
    EXPECT_TRUE(UTIL_globalStringWrite(kPassword, 0600));
    setenv("KAVOTOP", saved.c_str(), 1);
    UTIL_resetKavoTop();
  }

  void TearDown() override {
    remove_password_slot(consumer_);
    daemon_.reset();
  }

  // linkfetch's CGI answer for the query string.
  std::string fetch(const std::string &query) {
    const char *zone = getenv("KAVO_DNS_ZONE");
    return kavo::test::run_capture(
               {LINKFETCH_PATH}, kProducerSeconds + 30,
               kavo::test::Stderr::kApart,
               {"KAVOTOP=" + consumer_,
                std::string("KAVO_DNS_ZONE=") + (zone ? zone : ""),
                "QUERY_STRING=" + query, "REQUEST_METHOD=GET"})
        .out;
  }

  std::unique_ptr<Daemon> daemon_;
  TempDir consumer_dir_;
  std::string consumer_;
};

TEST_F(LinkfetchServgate, FilesAndTheirStatusComeFromTheProducer) {
  const std::pair<const char *, std::string> cases[] = {
      {"producer=p1&filename=manual.xhtml",
       "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
       "<html>manual.xhtml</html>"},
      {"filename=missing.xhtml&producer=p1", "Status: 404 Not Here\r\n\r\n"},
      {"producer=p1&filename=manual.pdf", "Status: 500 Internal error\r\n\r\n"},
  };
  for (const auto &[query, answer] : cases)
    EXPECT_EQ(fetch(query), answer) << query << daemon_->stderr_text();
}

}  // namespace
}  // namespace kavo::test::servgate
