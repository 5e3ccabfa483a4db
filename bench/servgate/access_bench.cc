// Access decision cost for a consumer that the user ACL allows: the whole
// PODA_isAllowedQuery (record mutex, version stripping, ACL mutex, hash
// look-up of the (consumer, query) pair), next to a look-up of the same
// keys in a std::unordered_set that holds them as prepared strings.  Such
// a decision asks no directory.  Run with 1 and 4 threads on one record,
// as request threads share it.
//
// With "group": decisions that need the directory, against nsd in private
// namespaces (run as root): a consumer allowed only through its group
// (group list, group certificates, membership signature) and a seal
// permission (group certificates and signature), each a few directory
// round trips.
//
// Usage: sg_access_bench [group]
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/ktree.h"
#include "proxylib/security/groupcert.h"
#include "proxylib/transport/proxy_certs.h"
#include "servgate/access.h"
#include "servgate/producer_config.h"
#include "tests/support/directory.h"
#include "tests/support/pki.h"
#include "tests/support/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConsumers = 1000;
constexpr int kQueries = 20;
constexpr long kDecisions = 4000000;

std::string consumer(int i) { return "C" + std::to_string(i); }
std::string query(int i) { return "p1.s" + std::to_string(i); }

struct Key {
  std::string consumer, query, asked;  // asked: with a version part
};

// A record with the user ACL only; nothing else of it is used here.
PODA *make_record() {
  PODA *record = new PODA;
  record->name = "p1";
  record->user_acl.reset(ACL_create_user("bench"));
  record->group_acl.reset(ACL_create_group("bench"));
  record->seal_acl.reset(ACL_create_seal("bench"));
  record->queries = std::make_unique<kavo::servgate::QueryList>();
  for (int c = 0; c < kConsumers; c++)
    for (int q = 0; q < kQueries; q++)
      ACL_addEntry(record->user_acl.get(), query(q).c_str(),
                   consumer(c).c_str());
  return record;
}

template <class F>
double per_second(int threads, F decide) {
  std::atomic<long> wrong{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      long bad = 0;
      for (long i = t; i < kDecisions; i += threads)
        if (!decide(i)) bad++;
      wrong += bad;
    });
  for (auto &th : pool) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (wrong) fprintf(stderr, "%ld wrong decisions\n", wrong.load());
  return kDecisions / seconds;
}

namespace pki = kavo::test::pki;
// nsd limits the answers per second to one client (response rate
// limiting): decisions are spaced out and only their own time counted.
constexpr int kGroupDecisions = 300;
constexpr auto kSpacing = std::chrono::milliseconds(10);
constexpr const char *kPassword = "bench";

std::string member_certificate(EVP_PKEY *ca_key, X509 *ca, const char *group,
                               const char *org) {
  size_t len = 0;
  GROUPCERT_memberSignatureLen(ca_key, &len);
  std::vector<unsigned char> sig(len);
  GROUPCERT_signMember(ca_key, EVP_sha512(), group, org, sig.data());
  const ASN1_OCTET_STRING *id = X509_get0_subject_key_id(ca);
  return R"({"keyid": ")" +
         kavo::test::hex(ASN1_STRING_get0_data(id), ASN1_STRING_length(id)) +
         R"(", "signature": ")" + kavo::test::hex(sig.data(), sig.size()) +
         R"("})";
}

// A tree with the CA and producer p1 (G1 may call p1.s1, C4 may have it
// sealed), loaded as the daemon's configuration.
POCO *group_configuration(EVP_PKEY *ca_key, X509 *ca) {
  kavo::KTreePtr tree = kavo::ktree_open_root();
  if (!tree) return nullptr;
  pki::KeyPtr key = pki::test_key("org");
  pki::CertPtr cert = pki::make_cert({.subject = {pki::common_name("p1")},
                                      .key = key.get(),
                                      .issuer = ca,
                                      .issuer_key = ca_key});
  const std::string b = std::string(POCO_PRODUCERS_BRANCH) + "/p1/";
  bool ok = KTREE_createBranch(tree.get(), (b + ".").c_str()) &&
            KTREE_writeCert(tree.get(), PROXY_CERTS_CURRENT_CA, ca) &&
            writeOrgCert(tree.get(), "p1", 0, 0, 0, cert.get()) &&
            KTREE_writeKey(tree.get(), (b + "current_key").c_str(), key.get(),
                           kPassword);
  for (auto [field, value] : {std::pair{"consumer_timeout", "30"},
                              {"name", "p1"},
                              {"peerip", "127.0.0.1"},
                              {"adapter_uri", "/"},
                              {"query_list", "p1.s1\n"},
                              {"gacl", "G1 p1.s1\n"},
                              {"sacl", "C4 p1.s1\n"}})
    ok = ok && KTREE_writeString(tree.get(), (b + field).c_str(), value);
  return ok ? POCO_new(KTREE_rootDir(), kPassword) : nullptr;
}

int group_bench() {
  kavo::test::enter_private_namespaces();
  setenv("KAVO_DNS_ZONE", "dir.test", 1);
  kavo::test::TempTopDir top;
  kavo::test::TempDir dir;
  pki::KeyPtr ca_key = pki::test_key("ca");
  pki::CertPtr ca = pki::make_cert(
      {.subject = {pki::common_name("Bench CA")}, .key = ca_key.get()});
  kavo::test::DirectoryServer directory(
      dir.path(),
      R"({"zone": "dir.test", "groups": {
        "G1": {"members": ["C2"], "certs": {"C2": [)" +
          member_certificate(ca_key.get(), ca.get(), "G1", "C2") + R"(]}},
        "specgroup-supervised": {"members": ["C4"], "certs": {"C4": [)" +
          member_certificate(ca_key.get(), ca.get(), "specgroup-supervised",
                             "C4") +
          R"(]}}}})");
  POCO *config = group_configuration(ca_key.get(), ca.get());
  PODA *record = config ? POCO_getProducer(config, "p1") : nullptr;
  if (!record) {
    fprintf(stderr, "cannot load the producer\n");
    return 1;
  }
  auto rate = [&](const char *what, auto decide) {
    long wrong = 0;
    std::vector<double> us;
    for (int i = 0; i < kGroupDecisions; i++) {
      std::this_thread::sleep_for(kSpacing);
      auto start = Clock::now();
      if (decide() != 1 && wrong++ == 0) ERR_print_errors_fp(stderr);
      us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start)
              .count());
      ERR_clear_error();
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us) sum += u;
    printf("%-28s mean %8.1f us  p50 %8.1f us  p99 %8.1f us%s\n", what,
           sum / us.size(), us[us.size() / 2], us[us.size() * 99 / 100],
           wrong ? "  (some refused!)" : "");
  };
  rate("allowed through group G1",
       [&] { return PODA_isAllowedQuery(record, "p1.s1", "C2"); });
  rate("seal permission",
       [&] { return PODA_isSealAllowed(record, "p1.s1", "C4"); });
  PODA_free(record);
  POCO_free(config);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "group") return group_bench();
  PODA *record = make_record();
  std::vector<Key> keys;
  std::unordered_set<std::string> set;
  for (int c = 0; c < kConsumers; c++)
    for (int q = 0; q < kQueries; q++) {
      keys.push_back({consumer(c), query(q), query(q) + ".v2"});
      set.insert(consumer(c) + " " + query(q));
    }
  std::vector<std::string> prepared;
  for (const Key &k : keys) prepared.push_back(k.consumer + " " + k.query);

  printf("%-8s %16s %16s %16s %7s\n", "threads", "decisions/s", "versioned/s",
         "unordered_set/s", "ratio");
  for (int threads : {1, 4}) {
    double acl = per_second(threads, [&](long i) {
      const Key &k = keys[i % keys.size()];
      return PODA_isAllowedQuery(record, k.query.c_str(), k.consumer.c_str()) ==
             1;
    });
    double versioned = per_second(threads, [&](long i) {
      const Key &k = keys[i % keys.size()];
      return PODA_isAllowedQuery(record, k.asked.c_str(), k.consumer.c_str()) ==
             1;
    });
    double plain = per_second(threads, [&](long i) {
      return set.count(prepared[i % prepared.size()]) == 1;
    });
    printf("%-8d %16.0f %16.0f %16.0f %7.2f\n", threads, acl, versioned, plain,
           acl / plain);
  }
  PODA_free(record);
  return 0;
}
