// Every directory look-up against a real nsd serving a test directory.
#include "core/dns_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util_err.h"
#include "core/utilities.h"
#include "tests/support/directory.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

namespace pki = kavo::test::pki;
using Cert = pki::CertPtr;

// A small self-signed certificate: the directory only carries its DER.
Cert make_cert(const std::string &cn) {
  // The key lives only as long as this function; the spec borrows it for the signing. Each call
  // makes a new key, so two certificates of the same name still differ in their hash.
  pki::KeyPtr key(EVP_EC_gen("P-256"));
  pki::CertSpec spec;
  spec.subject = {pki::common_name(cn)};
  spec.key = key.get();
  spec.subject_key_id = false;
  spec.not_before = 0;
  spec.not_after = 3600;
  return pki::make_cert(spec);
}

// The hex text, followed by ".certs", is the owner name under which the directory states whether a
// certificate is valid.
std::string sha1_hex(X509 *cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len;
  X509_digest(cert, EVP_sha1(), md, &len);
  char *hex = UTIL_hexEncode(md, len);
  std::string s = hex;
  OPENSSL_free(hex);
  return s;
}

// 64 random bytes in base64. The keys are treated as texts to be published and hashed, so they
// need not be real key structures.
std::string random_key() {
  unsigned char bytes[64];
  RAND_bytes(bytes, sizeof bytes);
  char *text = UTIL_base64Encode(bytes, sizeof bytes);
  std::string s = text;
  OPENSSL_free(text);
  return s;
}

// Keys are published and looked up by this hash of the decoded key, so tests compute it to know
// the record's name.
std::string md5_name(const std::string &key) {
  char *name = PAIRSEAL2_keyname_md5(key.c_str());
  std::string s = name;
  OPENSSL_free(name);
  return s;
}

// The UTIL reasons on the queue, oldest first; the queue is emptied.
std::vector<int> util_reasons() {
  return kavo::test::drain_reasons(&UTIL_error_library);
}

// The newest reason, or 0 when nothing was queued. It empties the queue too, so consecutive checks
// in a loop do not see each other's errors.
int last_reason() {
  std::vector<int> reasons = util_reasons();
  return reasons.empty() ? 0 : reasons.back();
}

// Copies the strings and then frees the list, so a look-up's result can be passed in directly. The
// order is kept.
std::vector<std::string> texts(STACK_OF(OPENSSL_STRING) * list) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_OPENSSL_STRING_num(list); i++)
    out.push_back(sk_OPENSSL_STRING_value(list, i));
  DNS_freeStrings(list);
  return out;
}

// A map, so the order of the answers does not matter to the comparison; the names are copied
// before the list is freed.
std::map<std::string, std::string> organisations(STACK_OF(PINFO) * list) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < sk_PINFO_num(list); i++) {
    const PINFO *p = sk_PINFO_value(list, i);
    out[PINFO_peekShortName(p)] = PINFO_peekLongName(p);
  }
  sk_PINFO_pop_free(list, PINFO_free);
  return out;
}

// The list ends at the first zero address and not at a stored count. A null list gives an empty
// result, the same as a list without entries.
std::vector<std::string> addresses(uint32_t *list) {
  std::vector<std::string> out;
  for (uint32_t *p = list; p && *p; p++) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, text, sizeof text);
    out.push_back(text);
  }
  OPENSSL_free(list);
  return out;
}

// The subjects' common names of a certificate list, freed.
std::vector<std::string> names(STACK_OF(X509) * list) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_X509_num(list); i++) {
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(list, i)),
                              NID_commonName, cn, sizeof cn);
    out.push_back(cn);
  }
  sk_X509_pop_free(list, X509_free);
  return out;
}

using Strings = std::vector<std::string>;

// Each test gets its own directory server with new certificates and keys. The description mixes
// entries the server helper understands with raw records for the odd cases, and the tests then
// compare look-ups with what was put in.
class Directory : public ::testing::Test {
 protected:
  static constexpr const char *kCerts[] = {
      "c1",      "c1-sign", "p1",    "p1-sign", "ca",    "valid",
      "unknown", "upper",   "blank", "twice",   "no-txt"};

  // The order matters: the description names the certificate files and uses the hashes of
  // certificates and keys, so all of them must exist before it is built.
  void SetUp() override {
    ERR_clear_error();
    for (const char *name : kCerts) {
      certs_[name] = make_cert(name);
      kavo::test::write_file(dir_.file(std::string(name) + ".pem"),
                             pki::pem_of(certs_[name].get()));
    }
    // "no-key" gets a key here only to have a hash that can be announced; the key itself is not
    // put in the directory.
    for (const char *station : {"s1", "s2", "no-key", "no-address"})
      keys_[station] = random_key();
    dh_key_ = random_key();
    server_ = std::make_unique<kavo::test::DirectoryServer>(dir_.path(),
                                                            description());
  }

  // One JSON triple with a trailing comma, so that calls can be joined by +. The data goes in as
  // it is and must already be escaped for JSON.
  std::string record(const std::string &owner, const std::string &type,
                     const std::string &data) {
    return "[\"" + owner + "\", \"" + type + "\", \"" + data + "\"],";
  }

  // The raw records cover the validity texts that must be refused, an alias, a CERT record that
  // holds no certificate, a station announced without its key, and an empty text.
  std::string description() {
    std::string records =
        record(sha1_hex(certs_["upper"].get()) + ".certs", "TXT", "Valid") +
        record(sha1_hex(certs_["blank"].get()) + ".certs", "TXT",
               "\\\"valid \\\"") +
        record(sha1_hex(certs_["twice"].get()) + ".certs", "TXT", "valid") +
        record(sha1_hex(certs_["twice"].get()) + ".certs", "TXT", "again") +
        record(sha1_hex(certs_["no-txt"].get()) + ".certs", "A", "127.0.0.1") +
        record("consumers.C3", "CNAME", "consumers.C1") +
        record("consumers.C4", "CERT", "PKIX 0 0 AAAA") +
        record("monitors", "TXT", md5_name(keys_["no-key"])) +
        record(md5_name(keys_["no-key"]) + ".monitors", "A", "127.0.0.13") +
        record("emptytext", "TXT", "\\\"\\\"");
    // Drops the comma behind the last triple, which JSON does not allow.
    records.pop_back();
    return R"({
      "zone": "dir.test",
      "consumers": {
        "C1": {"addresses": ["127.0.0.5"], "certs": ["c1.pem"],
               "sign_certs": ["c1-sign.pem"], "fullname": "Consumer One",
               "contacts": ["a@c1.test", "b@c1.test"], "phones": ["+372 555"]},
        "C2": {"certs": ["c1.pem"]}
      },
      "producers": {
        "P1": {"addresses": ["10.0.0.1", "10.0.0.2", "10.0.0.3"],
               "certs": ["p1.pem"], "sign_certs": ["p1-sign.pem"],
               "fullname": "Tootja \u00d5"}
      },
      "ca": ["ca.pem"],
      "valid": ["valid.pem"],
      "contacts": ["central@dir.test"],
      "dhkeys": [{"key": ")" +
           dh_key_ + R"(", "orgs": ["C1", "P1"]}],
      "monitors": [
        {"key": ")" +
           keys_["s1"] + R"(", "address": "127.0.0.11"},
        {"key": ")" +
           keys_["s2"] + R"(", "address": "127.0.0.12"},
        {"key": ")" +
           keys_["no-address"] + R"("}
      ],
      "groups": {"G1": {"members": ["C1", "P1"]}},
      "records": [)" +
           records + "]}";
  }

  // Declared before the server, so that the server is destroyed first, while its directory still
  // exists.
  kavo::test::TempDir dir_;
  std::map<std::string, Cert> certs_;
  std::map<std::string, std::string> keys_;
  std::string dh_key_;
  std::unique_ptr<kavo::test::DirectoryServer> server_;
};

// C2 has no full name and so gets its short name in angle brackets. The group holds one consumer
// and one producer, which shows that members of both kinds are resolved to their full names.
TEST_F(Directory, OrganisationsWithFullNames) {
  EXPECT_EQ(organisations(DNS_getAllConsumers()),
            (std::map<std::string, std::string>{{"C1", "Consumer One"},
                                                {"C2", "<C2>"}}));
  EXPECT_EQ(organisations(DNS_getAllProducers()),
            (std::map<std::string, std::string>{{"P1", "Tootja \u00d5"}}));
  EXPECT_EQ(organisations(DNS_getOrgsInGroup("G1")),
            (std::map<std::string, std::string>{{"C1", "Consumer One"},
                                                {"P1", "Tootja \u00d5"}}));
  ERR_clear_error();  // C2's missing full name stays queued by design

  // A group nobody belongs to: an empty list, not a failure.
  STACK_OF(PINFO) *none = DNS_getOrgsInGroup("G9");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(sk_PINFO_num(none), 0);
  sk_PINFO_pop_free(none, PINFO_free);
  // The caller can tell the empty group only by the queued reason, as the list itself is valid and
  // must be freed.
  EXPECT_EQ(last_reason(), UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER);
}

// Several addresses come back in the order in which they were described. C3 is an alias of C1, so
// its answer holds a CNAME record besides the address.
TEST_F(Directory, Addresses) {
  EXPECT_EQ(addresses(DNS_getProducerIPByName("P1")),
            (Strings{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(addresses(DNS_getConsumerIPByName("C1")), Strings{"127.0.0.5"});
  // The CNAME record of the answer is skipped.
  EXPECT_EQ(addresses(DNS_getConsumerIPByName("C3")), Strings{"127.0.0.5"});
  EXPECT_TRUE(util_reasons().empty());

  // Three different failures: C2 is listed but has no address, C9 is not listed at all, and the
  // name ending in a lone backslash cannot be written as a DNS name.
  struct {
    const char *name;
    int reason;
  } failures[] = {{"C2", UTIL_R_NO_NEEDED_DATA_RECORD},
                  {"C9", UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER},
                  {"C1\\", UTIL_R_INVALID_DNS_NAME}};
  for (const auto &f : failures) {
    EXPECT_EQ(DNS_getConsumerIPByName(f.name), nullptr) << f.name;
    EXPECT_EQ(last_reason(), f.reason) << f.name;
  }
}

// Exchange and signing certificates are separate lists for both kinds of organisation; the common
// names show that each look-up reads its own list.
TEST_F(Directory, Certificates) {
  EXPECT_EQ(names(DNS_getConsumerCertsByName("C1")), Strings{"c1"});
  EXPECT_EQ(names(DNS_getConsumerSignCertsByName("C1")), Strings{"c1-sign"});
  EXPECT_EQ(names(DNS_getProducerCertsByName("P1")), Strings{"p1"});
  EXPECT_EQ(names(DNS_getProducerSignCertsByName("P1")), Strings{"p1-sign"});
  EXPECT_EQ(names(DNS_getCaCerts()), Strings{"ca"});
  EXPECT_TRUE(util_reasons().empty());

  // One record that is not a certificate fails the whole list.
  EXPECT_EQ(DNS_getConsumerCertsByName("C4"), nullptr);
  EXPECT_EQ(last_reason(), UTIL_R_CANNOT_DECODE_CERTIFICATE);
  // C1 exists, but as a consumer: the two kinds do not share names.
  EXPECT_EQ(DNS_getProducerCertsByName("C1"), nullptr);
  EXPECT_EQ(last_reason(), UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER);
}

// The verdict is 1 for the exact text "valid", 0 for a certificate without any record, and -1 for
// an answer that cannot be used. "Valid", "valid " with a blank, two TXT records and a name with
// only an address all give -1, so a malformed record is kept apart from an unknown certificate.
// The 0 queues no error.
TEST_F(Directory, ValidityVerdicts) {
  struct {
    const char *cert;
    int verdict;
    int reason;
  } cases[] = {
      {"valid", 1, 0},
      {"unknown", 0, 0},
      {"upper", -1, UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA},
      {"blank", -1, UTIL_R_INVALID_CERTIFICATE_VALIDATION_DATA},
      {"twice", -1, UTIL_R_INVALID_CERTIFICATE_VALIDATION_RECORD_DATA_COUNT},
      {"no-txt", -1, UTIL_R_NO_NEEDED_DATA_RECORD},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DNS_certIsValid(certs_[c.cert].get()), c.verdict) << c.cert;
    EXPECT_EQ(last_reason(), c.reason) << c.cert;
  }
}

// A shared key is found by its hash, and the same hash leads to the organisations that use it.
TEST_F(Directory, DhKeysAndStations) {
  std::string hash = md5_name(dh_key_);
  char *key = DNS_getDHkeyByHash(hash.c_str());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key, dh_key_);
  OPENSSL_free(key);
  EXPECT_EQ(texts(DNS_getDHorgByHash(hash.c_str())), (Strings{"C1", "P1"}));

  // The stations in reverse order of the TXT records; the one without a
  // key and the one without an address are left out without a trace.
  Strings order = texts(do_DNS_get_string_stack("monitors.dir.test"));
  // Three stations come from the description and a fourth, "no-key", from the raw records. The
  // server decides the order of the TXT records, so it is asked for here instead of being assumed.
  ASSERT_EQ(order.size(), 4u);
  Strings expected;
  // Walks the hashes backwards and keeps the two complete stations, which is the order the station
  // list must have.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    if (*it == md5_name(keys_["s1"]) || *it == md5_name(keys_["s2"]))
      expected.push_back(*it);

  STACK_OF(MONINFO) *stations = DNS_getMonitors();
  ASSERT_NE(stations, nullptr);
  // Checked before the loop: leaving out the incomplete stations must not leave errors behind for
  // a caller who got a good list.
  EXPECT_TRUE(util_reasons().empty());
  Strings got;
  for (int i = 0; i < sk_MONINFO_num(stations); i++) {
    const MONINFO *m = sk_MONINFO_value(stations, i);
    got.push_back(m->name);
    // Any name other than that of s1 is taken for s2; a wrong one is then caught by the key, the
    // address or the final comparison.
    std::string station = m->name == md5_name(keys_["s1"]) ? "s1" : "s2";
    EXPECT_EQ(m->key, keys_[station]);
    // A station carries two names of the same key: the MD5 one it is announced under and the
    // longer one computed here.
    char *key_name = PAIRSEAL2_keyname(keys_[station].c_str());
    EXPECT_STREQ(m->keyName, key_name);
    OPENSSL_free(key_name);
    char address[INET_ADDRSTRLEN];
    // The address is stored in network byte order, as inet_ntop expects it.
    inet_ntop(AF_INET, &m->address, address, sizeof address);
    EXPECT_EQ(address,
              std::string(station == "s1" ? "127.0.0.11" : "127.0.0.12"));
  }
  sk_MONINFO_pop_free(stations, MONINFO_free);
  EXPECT_EQ(got, expected);
}

// Each of the three hashes drops out for its own reason: no key, an empty text, no address. With
// none left the result is null instead of an empty list, and since the queue was emptied in SetUp,
// a caller cannot rely on an error entry to explain it.
TEST_F(Directory, NoStationLeftGivesNullWithNothingQueued) {
  STACK_OF(OPENSSL_STRING) *hashes = sk_OPENSSL_STRING_new_null();
  sk_OPENSSL_STRING_push(hashes,
                         OPENSSL_strdup(md5_name(keys_["no-key"]).c_str()));
  sk_OPENSSL_STRING_push(hashes, OPENSSL_strdup(""));
  sk_OPENSSL_STRING_push(hashes,
                         OPENSSL_strdup(md5_name(keys_["no-address"]).c_str()));
  EXPECT_EQ(do_DNS_getMonitors(hashes), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Lists keep the order of their records. A TXT record with an empty text counts as one entry, so
// the result is a list with one empty string and not an empty list.
TEST_F(Directory, ContactsAndTexts) {
  EXPECT_EQ(texts(DNS_getCentralEmail()), Strings{"central@dir.test"});
  EXPECT_EQ(texts(DNS_getEmailByName("C1")),
            (Strings{"a@c1.test", "b@c1.test"}));
  EXPECT_EQ(texts(DNS_getPhoneByName("C1")), Strings{"+372 555"});
  EXPECT_EQ(texts(do_DNS_get_string_stack("emptytext.dir.test")), Strings{""});
  char *full = DNS_getFullName("C1");
  ASSERT_NE(full, nullptr);
  EXPECT_STREQ(full, "Consumer One");
  OPENSSL_free(full);
  EXPECT_TRUE(util_reasons().empty());

  // P1 is described without contacts; this gives null and a reason, not an empty list.
  EXPECT_EQ(DNS_getEmailByName("P1"), nullptr);
  EXPECT_EQ(last_reason(), UTIL_R_EMPTY_ANSWER_FROM_DNS_SERVER);
  // The first record is not a text.
  EXPECT_EQ(do_DNS_getString("consumers.C3.dir.test", 0), nullptr);
  EXPECT_EQ(last_reason(), UTIL_R_INVALID_DATA_TYPE);
}

// Records that no zone file makes but a hostile or broken server can send:
// a TXT record without any data (not even a length byte).
class HostileDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    // The scripted server only answers the names in its script, so the zone that the client adds
    // to each name is set here.
    setenv("KAVO_DNS_ZONE", "dir.test", 1);
    server_ = std::make_unique<kavo::test::ScriptedDnsServer>(
        dir_.path(), R"({
      "allconsumers.dir.test": {"answers": 1, "hex": ")" +
                         std::string(kEmptyTxt) + R"("},
      "fullname.e.dir.test": {"answers": 1, "hex": ")" +
                         kEmptyTxt + R"("}
    })");
  }
  // In the DNS wire format this is a pointer to the asked name, the type, the class, the TTL and
  // the data length. The length is 0, so the length byte that a text starts with is absent and a
  // reader must not fetch it.
  static constexpr const char *kEmptyTxt = "c00c 0010 0001 0000003c 0000";
  // Must outlive the server, which is why it comes first.
  kavo::test::TempDir dir_;
  std::unique_ptr<kavo::test::ScriptedDnsServer> server_;
};

TEST_F(HostileDirectory, TextRecordWithoutDataIsAnEmptyText) {
  // The organisation is asked for as "E" while the script holds "fullname.e", as its names are in
  // lower case.
  char *full = DNS_getFullName("E");
  ASSERT_NE(full, nullptr);
  EXPECT_STREQ(full, "");
  OPENSSL_free(full);

  // An organisation without a name gets the fallback long name.
  EXPECT_EQ(organisations(DNS_getAllConsumers()),
            (std::map<std::string, std::string>{{"", "<>"}}));
  ERR_clear_error();
}

// A resident daemon keeps validity verdicts: "valid" for the record's TTL,
// never past it, and never a failure; a TTL of 0 keeps nothing.  The
// directory goes away after the first answers, so every later verdict
// comes from what was kept or is a failure.
TEST(ValidityVerdicts, KeptForTheirTtlAndNoLonger) {
  ERR_clear_error();
  setenv("KAVO_DNS_ZONE", "dir.test", 1);
  // The three differ only in their records: a TTL of one second, a TTL of 0, and no record at all.
  Cert kept = make_cert("kept"), fleeting = make_cert("fleeting"),
       unknown = make_cert("unknown");
  // TXT "valid" with TTL 1 and 0.
  auto valid = [](const char *ttl) {
    // The data length 0006 covers one length byte (05) and the five letters of "valid".
    return std::string(R"({"answers": 1, "hex": "c00c 0010 0001 )") + ttl +
           R"( 0006 0576616c6964"})";
  };
  // The script's names are in lower case.
  auto name = [](X509 *cert) {
    std::string hex = sha1_hex(cert);
    for (char &c : hex) c = static_cast<char>(tolower(c));
    // Gives the JSON key with its colon, ready to be put in front of an answer.
    return "\"" + hex + ".certs.dir.test\": ";
  };
  kavo::test::TempDir dir;
  auto server = std::make_unique<kavo::test::ScriptedDnsServer>(
      dir.path(), "{" + name(kept.get()) + valid("00000001") + ", " +
                      name(fleeting.get()) + valid("00000000") + "}");
  // The setting outlasts this test, so it is turned off again at the end; otherwise later tests
  // could be answered from kept verdicts.
  DNS_keepValidityVerdicts(1);
  EXPECT_EQ(DNS_certIsValid(kept.get()), 1);
  EXPECT_EQ(DNS_certIsValid(fleeting.get()), 1);
  EXPECT_EQ(DNS_certIsValid(unknown.get()), 0);
  server.reset();
  // Answered without a server. The steps since the first look-up must take less than the one
  // second of the TTL, or this fails.
  EXPECT_EQ(DNS_certIsValid(kept.get()), 1);
  EXPECT_EQ(DNS_certIsValid(unknown.get()), 0);  // the short negative time
  // The TTL of 0 kept nothing, so the client has to ask and gets no answer: -1, and not the 0 of
  // an unknown certificate.
  EXPECT_EQ(DNS_certIsValid(fleeting.get()), -1);
  // 1100 ms is just past the TTL of 1000 ms, so the kept verdict must have run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(DNS_certIsValid(kept.get()), -1);
  // A failure is not kept either: a directory that is back answers.
  server = std::make_unique<kavo::test::ScriptedDnsServer>(
      dir.path(), "{" + name(kept.get()) + valid("00000001") + "}");
  // The -1 just before must not be remembered, or the returned server would not be asked.
  EXPECT_EQ(DNS_certIsValid(kept.get()), 1);
  DNS_keepValidityVerdicts(0);
  ERR_clear_error();
}

// Whatever TTL the directory gives, a "valid" verdict is kept no longer
// than the ceiling; a TTL with the top bit set counts as 0 and keeps
// nothing.  The directory goes away after the first answers.
TEST(ValidityVerdicts, KeptNoLongerThanTheCeiling) {
  ERR_clear_error();
  setenv("KAVO_DNS_ZONE", "dir.test", 1);
  // The rows sit on both sides of the limits: 80000000 is the smallest value with the top bit set
  // and 7fffffff the largest without it. 3c is 60, short enough to be kept as it is.
  struct Row {
    const char *ttl;           // the record's TTL as sent, in hexadecimal
    std::optional<long> kept;  // the longest it may be kept, or not at all
  } rows[] = {
      {"ffffffff", std::nullopt},
      {"80000000", std::nullopt},
      {"00015180", DNS_VERDICT_MAX_SECONDS},  // 86400
      {"7fffffff", DNS_VERDICT_MAX_SECONDS},
      {"0000003c", 60},
  };
  // Parallel to the rows: the certificate at index i belongs to row i. They stay alive because the
  // second round asks about the same ones.
  std::vector<Cert> certs;
  std::string script;
  for (const Row &r : rows) {
    certs.push_back(make_cert(std::string("ttl-") + r.ttl));
    std::string hex = sha1_hex(certs.back().get());
    for (char &c : hex) c = static_cast<char>(tolower(c));
    // Adds one entry per row, with a comma in front of all but the first, so that the whole
    // becomes a single JSON object.
    script +=
        std::string(script.empty() ? "" : ", ") + "\"" + hex +
        ".certs.dir.test\": " + R"({"answers": 1, "hex": "c00c 0010 0001 )" +
        r.ttl + R"( 0006 0576616c6964"})";
  }
  kavo::test::TempDir dir;
  auto server = std::make_unique<kavo::test::ScriptedDnsServer>(
      dir.path(), "{" + script + "}");
  DNS_keepValidityVerdicts(1);
  // With the server up every row is valid, even those with a TTL that keeps nothing: the TTL
  // decides about keeping, not about the verdict.
  for (size_t i = 0; i < certs.size(); ++i)
    EXPECT_EQ(DNS_certIsValid(certs[i].get()), 1) << rows[i].ttl;
  server.reset();
  for (size_t i = 0; i < certs.size(); ++i) {
    const Row &r = rows[i];
    // Read before the look-up that follows, so it shows what the first round stored.
    std::optional<long> left = kavo::dns::kept_verdict_seconds(certs[i].get());
    // With the server gone a kept verdict still gives 1, while a row that kept nothing has to ask
    // and fails with -1.
    EXPECT_EQ(DNS_certIsValid(certs[i].get()), r.kept ? 1 : -1) << r.ttl;
    EXPECT_EQ(left.has_value(), r.kept.has_value()) << r.ttl;
    if (left && r.kept) {
      EXPECT_LE(*left, *r.kept) << r.ttl;
      // Allows for the time the test itself takes: for the row of 60 seconds, anything from 31 to
      // 60 is accepted. The lower bound also shows that the ceiling shortens a long TTL and does
      // not discard it.
      EXPECT_GT(*left, *r.kept - 30) << r.ttl;
    }
  }
  // Back to asking each time, so that the tests after this one start without kept verdicts.
  DNS_keepValidityVerdicts(0);
  ERR_clear_error();
}

}  // namespace
