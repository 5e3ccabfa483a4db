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
