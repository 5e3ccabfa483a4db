// Access decision cost for a consumer that the user ACL allows: the whole
// PODA_isAllowedQuery (record mutex, version stripping, ACL mutex, hash
// look-up of the (consumer, query) pair), next to a look-up of the same
// keys in a std::unordered_set that holds them as prepared strings.  Such
// a decision asks no directory.  Run with 1 and 4 threads on one record,
// as request threads share it.
//
// Usage: sg_access_bench
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "servgate/access.h"
#include "servgate/producer_config.h"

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

}  // namespace

int main() {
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
