// permpush: the payload and checksum it sends, the slave entry names, and
// whole runs against slave security servers played by the producer peer
// on their own loopback addresses.
#include "permpush/permpush.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/ktree.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/askgate/askgate_world.h"
#include "tests/support/run_capture.h"

namespace kavo::test::askgate {
namespace {

// Checks the push at three depths: the bytes and digest built from six lists, the decimal names
// that stand for addresses, and complete runs of the program. For a run, the fixture stores key,
// certificate and lists in a tree, the test adds slave entries and starts a peer, and the result
// is read from the exit status, the slave's entry and the peer's records. The payload and checksum
// helpers also supply the values expected of those runs, so the table test with fixed bytes is
// what anchors them.
std::string payload_of(const std::vector<std::string> &fields) {
  const unsigned char *bytes[ACLPAY_FIELD_COUNT];
  size_t lens[ACLPAY_FIELD_COUNT];
  for (int i = 0; i < ACLPAY_FIELD_COUNT; ++i) {
    // The arrays borrow the strings' memory, so fields must outlive the call and hold
    // ACLPAY_FIELD_COUNT entries.
    bytes[i] = reinterpret_cast<const unsigned char *>(fields[i].data());
    lens[i] = fields[i].size();
  }
  size_t len = 0;
  kavo::OpenSSLPtr<unsigned char> p(ACLPAY_build(bytes, lens, &len));
  // The length is passed on because the payload is full of NUL bytes. An empty result can only
  // mean failure: six empty fields already make 24 bytes.
  return p ? std::string(reinterpret_cast<char *>(p.get()), len) : "";
}

// The digest runs over the fields joined without lengths or separators, so moving a byte from the
// end of one field to the start of the next changes the payload but not the checksum.
std::string checksum_of(const std::vector<std::string> &fields) {
  const unsigned char *bytes[ACLPAY_FIELD_COUNT];
  size_t lens[ACLPAY_FIELD_COUNT];
  for (int i = 0; i < ACLPAY_FIELD_COUNT; ++i) {
    bytes[i] = reinterpret_cast<const unsigned char *>(fields[i].data());
    lens[i] = fields[i].size();
  }
  kavo::OpenSSLPtr<char> c(ACLPAY_checksum(bytes, lens));
  return c ? c.get() : "";
}

TEST(PermpushPayload, LengthsAreBigEndianAndChecksumJoinsTheFields) {
  struct Case {
    std::vector<std::string> fields;
    std::string payload;
    std::string checksum;
  };
  // Six four-byte lengths make the 24 zero bytes of the first case. In the second, "ab", the empty
  // field and "c" take 4 + 2, 4 and 4 + 1 bytes, 15 together, and the three empty fields after
  // them 12 more.
  const Case cases[] = {
      {{"", "", "", "", "", ""},
       std::string(24, '\0'),
       "DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09"},
      {{"ab", "", "c", "", "", ""},
       std::string("\0\0\0\2ab\0\0\0\0\0\0\0\1c", 15) + std::string(12, '\0'),
       // SHA-1 of "abc"
       "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(payload_of(c.fields), c.payload);
    EXPECT_EQ(checksum_of(c.fields), c.checksum);
  }
  // 300 is 0x012c, so the length needs its second byte, which shorter fields leave at zero; the
  // total is 24 + 300 = 324.
  std::string big(300, 'x');
  std::string p = payload_of({big, "", "", "", "", ""});
  ASSERT_EQ(p.size(), 324u);
  EXPECT_EQ(p.substr(0, 4), std::string("\0\0\1\x2c", 4));
}

TEST(PermpushSlaveNames, DecimalNamesOnlyFirstOctetLowest) {
  struct Case {
    const char *name;
    const char *address;  // null: refused
  };
  const Case cases[] = {
      {"16777226", "10.0.0.1"},
      {"33554559", "127.0.0.2"},
      {"4294967295", "255.255.255.255"},
      {"0", nullptr},
      {"", nullptr},
      {"slave-a", nullptr},
      {"12ab", nullptr},
      {"-1", nullptr},
      {"4294967296", nullptr},
      {"99999999999", nullptr},
      {" 16777226", nullptr},
  };
  for (const Case &c : cases) {
    uint32_t address = 0;
    int ok = PERMPUSH_parseSlaveName(c.name, &address);
    EXPECT_EQ(ok, c.address ? 1 : 0) << c.name;
    // Names that are refused have no address to turn back into text.
    if (!c.address || !ok) continue;
    char text[INET_ADDRSTRLEN];
    // The parsed value is already in network byte order and goes into in_addr without conversion.
    struct in_addr in = {address};
    EXPECT_STREQ(inet_ntop(AF_INET, &in, text, sizeof text), c.address);
    char back[16];
    PERMPUSH_slaveName(address, back, sizeof back);
    EXPECT_STREQ(back, c.name);
  }
}

// Builds the entry name for a dotted address, for instance 127 + 3 * 16777216 = 50331775 for
// 127.0.0.3.
std::string slave_name(const char *dotted) {
  struct in_addr in;
  inet_pton(AF_INET, dotted, &in);
  char name[16];
  PERMPUSH_slaveName(in.s_addr, name, sizeof name);
  return name;
}

// The order is that of the field names in SetUp, and payload_of and checksum_of depend on it as
// well.
const std::vector<std::string> kLists = {"cons1 prod1.lookup\n", "",        "",
                                         "prod1.lookup\n",       "cons1\n", ""};

// SetUp and the helpers that touch the tree open it for themselves and close it on return, so no
// handle stays open while the child process changes the entries.
class PermpushRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The TLS check asks the directory whether the certificate is valid.
    world_.start_directory({"127.0.0.2"});
    kavo::KTreePtr t(KTREE_new(world_.top().file("etc/kavo").c_str()));
    ASSERT_TRUE(t);
    branch_ = std::string("proxy/producers/producers/") + kProducer;
    ASSERT_TRUE(KTREE_createBranch(t.get(), branch_.c_str()));
    ASSERT_TRUE(KTREE_writeKey(t.get(), (branch_ + "/current_key").c_str(),
                               TestPki::get().org_key(), kPassword));
    ASSERT_TRUE(
        writeOrgCert(t.get(), kProducer, 0, 0, 0, world_.producer_cert()));
    const char *fields[] = {"acl",        "gacl",          "sacl",
                            "query_list", "consumer_list", "group_list"};
    for (int i = 0; i < ACLPAY_FIELD_COUNT; ++i) {
      // An empty list is left without a field; the run must still send it as a zero length,
      // because the expected payload is built from all six entries.
      if (kLists[i].empty()) continue;
      ASSERT_TRUE(KTREE_writeBinary(t.get(),
                                    (branch_ + "/" + fields[i]).c_str(),
                                    kLists[i].data(), kLists[i].size()));
    }
  }

  // The name is taken as it stands, not as an address, so a test can also plant an entry such as
  // "slave-a".
  void add_slave(const char *name) {
    kavo::KTreePtr t(KTREE_new(world_.top().file("etc/kavo").c_str()));
    ASSERT_TRUE(KTREE_createBranch(
        t.get(), (branch_ + "/slaves/" + std::string(name)).c_str()));
  }

  // state, or -1 when not written; checksum or "".
  std::pair<long, std::string> slave(const std::string &name) {
    // Opened anew for each lookup, to see what the child has written since.
    kavo::KTreePtr t(KTREE_new(world_.top().file("etc/kavo").c_str()));
    std::string b = branch_ + "/slaves/" + name;
    long state = -1;
    if (KTREE_fieldExists(t.get(), (b + "/state").c_str()))
      KTREE_readInt(t.get(), (b + "/state").c_str(), &state);
    kavo::OpenSSLPtr<char> sum(
        KTREE_fieldExists(t.get(), (b + "/checksum").c_str())
            ? KTREE_readString(t.get(), (b + "/checksum").c_str())
            : nullptr);
    ERR_clear_error();
    return {state, sum ? sum.get() : ""};
  }

  // The arguments follow the program's path unchanged, so an empty list runs it with none at all.
  int run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {PERMPUSH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    kavo::test::ProgramRun run =
        kavo::test::run_capture(argv, 60, kavo::test::Stderr::kWithOutput);
    kavo::test::append_file(world_.file("permpush.stderr"), run.out);
    return run.status;
  }

  // The message codes the peer received, one string per connection.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const std::string &r : world_.peer_records()) {
      std::string codes;
      // The marker is eight characters long, hence at + 8; the number ends at the next comma or
      // brace. A connection that brought no message still adds an empty string, so the size of the
      // result counts connections.
      for (size_t at = r.find("\"code\": "); at != std::string::npos;
           at = r.find("\"code\": ", at + 1))
        codes += r.substr(at + 8, r.find_first_of(",}", at) - at - 8) + " ";
      out.push_back(codes);
    }
    return out;
  }

  World world_;
  std::string branch_;
};

TEST_F(PermpushRun, OneSlaveTakesTheListsTheUnreachableOneIsRecorded) {
  std::string up = slave_name("127.0.0.2"), down = slave_name("127.0.0.3");
  add_slave(up.c_str());
  add_slave(down.c_str());
  PeerOptions o;
  // Code 9 with an empty body is the answer that counts as success and leads to state 0.
  o.answers = {{{{9, ""}}}};
  world_.start_peer(o);
  EXPECT_EQ(run({kProducer}), 2);
  EXPECT_EQ(slave(up), std::make_pair(0L, checksum_of(kLists)));
  EXPECT_EQ(slave(down), std::make_pair(2L, std::string()));
  ASSERT_EQ(codes().size(), 1u);
  EXPECT_EQ(codes()[0], "8 ");
  auto records = world_.peer_records();
  // The body the slave read is the payload, byte for byte.
  std::string expected = payload_of(kLists);
  // Base64 needs four characters for three bytes, plus a NUL. The payload here is 24 + 38 = 62
  // bytes, which gives 84 characters and fits easily in 62 * 2 + 8 = 132.
  kavo::OpenSSLPtr<char> b64(
      static_cast<char *>(OPENSSL_zalloc(expected.size() * 2 + 8)));
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.get()),
                  reinterpret_cast<const unsigned char *>(expected.data()),
                  static_cast<int>(expected.size()));
  EXPECT_NE(records[0].find(b64.get()), std::string::npos) << records[0];
}

TEST_F(PermpushRun, RefusingSlavesGetStateTwoAndKeepTheirChecksum) {
  std::string up = slave_name("127.0.0.2");
  add_slave(up.c_str());
  {
    kavo::KTreePtr t(KTREE_new(world_.top().file("etc/kavo").c_str()));
    ASSERT_TRUE(KTREE_writeString(
        t.get(), (branch_ + "/slaves/" + up + "/checksum").c_str(), "OLD"));
  }
  // Both bodies begin with NUL bytes, so their lengths are given explicitly; built from a plain C
  // string they would come out empty.
  std::string not_slave = std::string("\0\0\0\0", 4) + "Producer is not slave";
  std::string fault = std::string("\0Foreign peer\0\0", 15);
  struct Case {
    PeerOptions peer;
    std::string codes;  // what the slave received
  } cases[] = {
      {{{"127.0.0.2"}, 3, 0, {{{{1, not_slave}}}}, false}, "8 "},
      {{{"127.0.0.2"}, 3, 0, {{{{2, fault}}}}, false}, "8 "},
      {{{"127.0.0.2"}, 3, 0, {{{{5, "x"}}}}, false}, "8 "},
      // A slave that cannot take the message is never sent it.
      {{{"127.0.0.2"}, 1, 0, {{{{9, ""}}}}, false}, ""},
  };
  for (const Case &c : cases) {
    // The record of the previous case is removed first, so that codes() counts this case's
    // connection alone.
    unlink(world_.file("record.jsonl").c_str());
    world_.start_peer(c.peer);
    EXPECT_EQ(run({kProducer}), 2);
    EXPECT_EQ(slave(up), std::make_pair(2L, std::string("OLD")));
    ASSERT_EQ(codes().size(), 1u);
    // Position 0 means the lists were the first message to arrive; npos means they were not sent.
    EXPECT_EQ(codes()[0].find("8"), c.codes.empty() ? std::string::npos : 0)
        << codes()[0];
    world_.stop_peer();
  }
}

TEST_F(PermpushRun, ASlaveWithAForeignCertificateIsNotSentTheLists) {
  std::string up = slave_name("127.0.0.2");
  add_slave(up.c_str());
  CertPtr foreign = TestPki::get().issue("prod2");
  // The peer's certificate file is replaced before the peer starts, so it presents prod2's
  // certificate to a pusher that expects kProducer.
  write_file(world_.file("prod.pem"), pem_of(foreign.get()));
  PeerOptions o;
  o.answers = {{{{9, ""}}}};
  world_.start_peer(o);
  // The refused handshake ends the version negotiation: the attempt could
  // not be made (state 1).
  EXPECT_EQ(run({kProducer}), 2);
  EXPECT_EQ(slave(up).first, 1L);
  // Connections may well have been recorded; what matters is that none of them carried the lists.
  for (const std::string &c : codes())
    EXPECT_EQ(c.find("8"), std::string::npos);
}

TEST_F(PermpushRun, ArgumentsAndEntriesAreCheckedBeforeAnythingIsSent) {
  PeerOptions o;
  o.answers = {{{{9, ""}}}};
  world_.start_peer(o);
  // No "slaves" branch: nothing to do.
  EXPECT_EQ(run({kProducer}), 0);
  // Status 1 stands for a call that cannot be carried out: no producer, one argument too many, an
  // octet above 255, a path in place of a name, a producer the tree does not have.
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(run({kProducer, "127.0.0.2", "extra"}), 1);
  EXPECT_EQ(run({kProducer, "127.0.0.300"}), 1);
  EXPECT_EQ(run({"../etc"}), 1);
  EXPECT_EQ(run({"noproducer"}), 1);
  // A slave named only on the command line is synchronised; its state has
  // nowhere to go.
  add_slave(slave_name("127.0.0.3").c_str());
  EXPECT_EQ(run({kProducer, "127.0.0.2"}), 1);
  // The peer has been listening since the start, so a single connection also proves that none of
  // the runs before this one reached it.
  EXPECT_EQ(codes().size(), 1u);
  // A name that is no address is left out: the other slaves are still
  // synchronised, and the run ends with status 1.
  add_slave("slave-a");
  add_slave(slave_name("127.0.0.2").c_str());
  EXPECT_EQ(run({kProducer}), 1);
  EXPECT_EQ(codes().size(), 2u);
  EXPECT_EQ(slave("slave-a").first, -1);
  EXPECT_EQ(slave(slave_name("127.0.0.2")),
            std::make_pair(0L, checksum_of(kLists)));
  EXPECT_EQ(slave(slave_name("127.0.0.3")).first, 2);
}

}  // namespace
}  // namespace kavo::test::askgate
