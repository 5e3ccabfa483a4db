// askgate as a CGI program against a producer peer, the directory on nsd
// and chaind.
#include <gtest/gtest.h>

#include "tests/askgate/askgate_world.h"

namespace kavo::test::askgate {
namespace {

class AskgateTest : public ::testing::Test {
 protected:
  World world_;
};

TEST_F(AskgateTest, OrdinaryQueryIsCarriedAndItsAnswerPrinted) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer(
      {.answers = {{{{0, world_.signed_answer(response_xml(q))},
                     {10, std::string("X-Adapter\0yes\0", 14)}}}}});
  CgiResult r = world_.run(request_xml(q));
  EXPECT_EQ(r.status, 0) << r.output << read_file(world_.file("cgi.err"));
  EXPECT_NE(r.body.find("Jane Doe"), std::string::npos) << r.output;
  EXPECT_EQ(r.headers["x-adapter"], "yes");
  EXPECT_EQ(world_.log_records(), 1);
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"producer\": \"prod1\""), std::string::npos);
}

}  // namespace
}  // namespace kavo::test::askgate

namespace kavo::test::askgate {
namespace {

// The road an operator sets up: lighttpd runs askgate for plain HTTP,
// HTTPS, and HTTPS with the client's certificate exported to the CGI.
TEST_F(AskgateTest, WebServerRunsAskgateOnEveryPort) {
  Query q;
  world_.start_directory({"127.0.0.2"});
  world_.start_chaind();
  world_.start_peer(
      {.answers = {{{{0, world_.signed_answer(response_xml(q))},
                     {10, std::string("X-Adapter\0yes\0", 14)}}}}});
  world_.start_web_server();
  CgiResult plain = world_.post(World::Port::kHttp, request_xml(q));
  EXPECT_EQ(plain.status, 200) << plain.output;
  EXPECT_NE(plain.body.find("Jane Doe"), std::string::npos) << plain.output;
  EXPECT_EQ(plain.headers["x-adapter"], "yes");

  world_.set_peertype("https noauth");
  EXPECT_NE(world_.post(World::Port::kHttp, request_xml(q))
                .body.find("http connections not allowed for that client"),
            std::string::npos);
  CgiResult tls = world_.post(World::Port::kHttps, request_xml(q));
  EXPECT_NE(tls.body.find("Jane Doe"), std::string::npos) << tls.output;

  world_.set_peertype("https");
  world_.allow_client_cert(world_.consumer_cert());
  CgiResult pinned = world_.post(
      World::Port::kHttpsClientCert, request_xml(q), "text/xml", "127.0.0.5",
      world_.file("cons.pem"), world_.file("cons.key"));
  EXPECT_NE(pinned.body.find("Jane Doe"), std::string::npos) << pinned.output;
  CgiResult missing =
      world_.post(World::Port::kHttpsClientCert, request_xml(q));
  EXPECT_NE(missing.body.find("certificate is missing"), std::string::npos)
      << missing.output;
  EXPECT_EQ(world_.log_records(), 3);
}

}  // namespace
}  // namespace kavo::test::askgate
