// servgate as a daemon against real peers: the preamble, the first CHI
// message, the verification of signed queries, the response pipeline
// against a scripted adapter, the secure log through chaind (its chain
// verified afterwards), ACL synchronisation and the daemon's signals.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "core/asn1_types.h"
#include "core/ktree.h"
#include "core/monitormessage.h"
#include "core/platform.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/swa_sender.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "servgate/antidos.h"
#include "servgate/intake.h"
#include "servgate/request_context.h"
#include "servgate/request_processor.h"
#include "tests/proxylib/security/batch_signed.h"
#include "tests/servgate/daemon_harness.h"
#include "tests/support/fake_cpu_stat.h"
#include "tests/support/monitor_listener.h"
#include "tests/support/nsrun.h"

namespace {

using kavo::test::servgate::Answer;
using kavo::test::servgate::Daemon;
using kavo::test::servgate::Message;
using kavo::test::servgate::Query;
using kavo::test::servgate::write_in_pieces;

using kavo::test::batch_signed;
using kavo::test::be32;
using kavo::test::packed;

std::string acl_payload(const std::vector<std::string> &blocks) {
  std::string out;
  for (const auto &b : blocks) out += be32(static_cast<uint32_t>(b.size())) + b;
  return out;
}

// The four texts of the fault a consumer in the middle of its turn reads
// as its answer (the CHI frames taken off the connection by hand: the
// consumer's own turn is not over); empty when there is none.
std::vector<std::string> fault_mid_turn(CHI *chi) {
  BIO *b = CHI_peekBio(chi);
  auto word = [b](uint32_t *v) {
    unsigned char w[4];
    if (BIO_read(b, w, 4) != 4) return false;
    *v = (uint32_t{w[0]} << 24) | (uint32_t{w[1]} << 16) |
         (uint32_t{w[2]} << 8) | w[3];
    return true;
  };
  uint32_t code = 0, length = 0;
  Answer a;
  Message m;
  if (!word(&code)) return {};
  m.code = code;
  while (word(&length) && length > 0 && length < (1u << 20)) {
    std::string chunk(length, '\0');
    if (BIO_read(b, chunk.data(), static_cast<int>(length)) !=
        static_cast<int>(length))
      return {};
    m.data += chunk;
  }
  ERR_clear_error();
  a.messages.push_back(m);
  return a.fault();
}

// Status and text of a code-1 message.
std::pair<uint32_t, std::string> simple_error(const Message &m) {
  if (m.data.size() < 4) return {0xffffffff, ""};
  auto b = [&](int i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(m.data[i]));
  };
  return {(b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3), m.data.substr(4)};
}

// One shape of stalled handshakes: the antidos list the daemon runs with,
// the addresses that name p1 and then stall, and how many of the stalls
// the daemon gives a thread (its unnamed places) before c1 comes.
struct StallShape {
  const char *what;
  std::string list;
  std::vector<std::pair<std::string, int>> stalls;  // address, connections
  int admitted;
};

// Strangers from 127.0.0.first up to 127.0.0.last, count stalls each.
std::vector<std::pair<std::string, int>> strangers(int first, int last,
                                                   int count) {
  std::vector<std::pair<std::string, int>> out;
  for (int host = first; host <= last; ++host)
    out.push_back({"127.0.0." + std::to_string(host), count});
  return out;
}

// Stalls whose preamble the daemon has answered: each has been given a
// request thread.
int answered(const std::vector<int> &fds) {
  int n = 0;
  for (int s : fds) {
    char byte;
    if (recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) ++n;
  }
  return n;
}

class ServgateDaemon : public ::testing::Test {
 protected:
  void SetUp() override { daemon_ = std::make_unique<Daemon>(); }
  void start() { ASSERT_TRUE(daemon_->start()) << daemon_->stderr_text(); }
  void TearDown() override {
    if (daemon_->running()) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->stderr_text();
    }
    if (HasFailure()) std::cerr << daemon_->stderr_text();
  }

  // Expects a signed answer of p1 whose SOAP text holds the echo.
  void expect_echo(const Answer &a, const std::string &also = "") {
    ASSERT_EQ(a.preamble, 0);
    ASSERT_GE(a.messages.size(), 1u);
    ASSERT_EQ(a.messages[0].code, CHI_CODE_SIGNED_MESSAGE)
        << a.messages[0].data;
    EXPECT_EQ(Daemon::verify(a.messages[0].data, daemon_->producer_cert("p1")),
              1);
    std::string body = Daemon::body_of(a.messages[0].data);
    EXPECT_NE(body.find("<answer>ok</answer>"), std::string::npos) << body;
    if (!also.empty()) {
      EXPECT_NE(body.find(also), std::string::npos) << body;
    }
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[1].code, CHI_CODE_HTTP_HEADERS);
  }

  void expect_fault(const Answer &a, const std::string &code,
                    const std::string &string, const std::string &what) {
    ASSERT_EQ(a.preamble, 0) << what;
    std::vector<std::string> f = a.fault();
    ASSERT_EQ(f.size(), 4u) << what << " first code " << a.first_code();
    EXPECT_EQ(f[0], code) << what;
    EXPECT_EQ(f[1].substr(0, string.size()), string) << what;
  }

  // How long c1's query takes to be answered (the answer checked).
  std::chrono::steady_clock::duration timed_echo() {
    auto begin = std::chrono::steady_clock::now();
    Answer a = daemon_->ask(Query{});
    auto spent = std::chrono::steady_clock::now() - begin;
    expect_echo(a);
    return spent;
  }

  // A query under load is answered within a small multiple of its time on
  // an idle daemon (a generous bound: no timing benchmark).
  static std::chrono::steady_clock::duration about_as_fast(
      std::chrono::steady_clock::duration idle) {
    return std::max<std::chrono::steady_clock::duration>(
        20 * idle, std::chrono::seconds(5));
  }
  static void expect_about_as_fast(std::chrono::steady_clock::duration loaded,
                                   std::chrono::steady_clock::duration idle) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    EXPECT_LT(loaded, about_as_fast(idle))
        << "loaded " << duration_cast<milliseconds>(loaded).count()
        << " ms, unloaded " << duration_cast<milliseconds>(idle).count()
        << " ms";
  }

  // The best of three timed queries of c1 (each answer checked), ending at
  // the first one about as fast as idle when that time is given: a busy
  // machine may hold up any one query, but hardly three in a row.
  std::chrono::steady_clock::duration best_of_three(
      std::optional<std::chrono::steady_clock::duration> idle = {}) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      best = std::min(best, timed_echo());
      if (idle && best < about_as_fast(*idle)) break;
    }
    return best;
  }

  void expect_room_for_c1(const StallShape &shape);

  // Opens n connections from the local address from that name p1 and then
  // start no handshake; their descriptors go to fds.
  static void stall_from(const char *address, int n, std::vector<int> *fds) {
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(address);
    sockaddr_in to = from;
    to.sin_port = htons(5555);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string name = std::string("p1") + std::string(98, '\0');
    for (int i = 0; i < n; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0);
      fds->push_back(s);
      ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
      ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
      ASSERT_EQ(write(s, name.data(), name.size()), 100);
    }
  }

  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServgateDaemon, SignedQueryIsLoggedPassedToAdapterAndAnsweredSigned) {
  kavo::test::MonitorListener monitor(daemon_->top() +
                                      "/var/run/sender_socket");
  start();
  Answer a = daemon_->ask(Query{});
  expect_echo(a);
  EXPECT_NE(a.messages[1].data.find(std::string("Content-Type\0text/xml", 21)),
            std::string::npos);
  ASSERT_EQ(daemon_->adapter_log().size(), 1u);
  EXPECT_EQ(daemon_->log_records(), 1);
  // The statistics report at start, then the query's notification.
  bool notified = false;
  for (int i = 0; i < 4 && !notified; ++i) {
    auto m = monitor.next_message(3000);
    if (!m) break;
    if (m->type != 2) continue;
    notified = true;
    ASSERT_FALSE(m->strings.empty());
    EXPECT_EQ(m->strings[0], (std::pair<long, std::string>{21, "c1"}));
  }
  EXPECT_TRUE(notified);
  EXPECT_EQ(daemon_->stop(), 0);
  auto [status, out] = daemon_->verify_chain();
  EXPECT_EQ(status, 0) << out;
}

// Daemons whose directory answers live one second in caches, for tests
// that change what it says.
class ServgateDirectory : public ServgateDaemon {
 protected:
  void SetUp() override { daemon_ = std::make_unique<Daemon>(1); }
};

// A resumed TLS session skips the certificate check of a full handshake:
// once the directory stops listing c1's certificate as valid, servgate
// resumes nothing for it and refuses the full handshake; neither the
// adapter nor the query log sees the query.
TEST_F(ServgateDirectory, RevokedConsumerGetsNothingOnAResumedSession) {
  start();
  kavo::SslSessionPtr session;
  expect_echo(daemon_->ask(Query{}, nullptr, "", &session));
  Answer resumed = daemon_->ask(Query{}, nullptr, "", &session);
  EXPECT_TRUE(resumed.resumed);
  expect_echo(resumed);

  daemon_->set_valid({"p1"});
  Answer refused = daemon_->ask(Query{}, nullptr, "", &session);
  EXPECT_FALSE(refused.resumed);
  EXPECT_TRUE(refused.messages.empty()) << refused.first_code();
  EXPECT_EQ(daemon_->adapter_log().size(), 2u);
  EXPECT_EQ(daemon_->stop(), 0);
  EXPECT_EQ(daemon_->log_records(), 2);
}

// A consumer certificate the directory cannot vouch for is a directory
// failure, not an unknown CA: the consumer gets a fault that says so and
// names the name asked, as the log does, and nothing is served.  Also for a
// consumer that sends its turn in pieces: servgate reads the rest of it
// while it holds the look-up's errors for the fault.
TEST_F(ServgateDirectory, DirectoryThatGivesNoVerdictIsReportedAsSuch) {
  start();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509_digest(daemon_->unsure_cert(), EVP_sha1(), md, &md_len);
  std::string name;
  for (unsigned int i = 0; i < md_len; ++i)
    name += "0123456789ABCDEF"[md[i] >> 4],
        name += "0123456789ABCDEF"[md[i] & 15];
  name += ".certs.dir.test";
  std::string der = Daemon::sign(Query{}.xml(), daemon_->unsure_cert());
  struct Row {
    const char *what;
    std::chrono::milliseconds pause;  // between a message's code and body
  } rows[] = {{"whole", std::chrono::milliseconds(0)},
              {"in pieces", std::chrono::milliseconds(300)}};
  for (const Row &r : rows) {
    Answer a = daemon_->exchange("p1", daemon_->unsure_cert(), [&](CHI *chi) {
      return write_in_pieces(chi, CHI_CODE_SIGNED_MESSAGE, der, r.pause) &&
             write_in_pieces(chi, CHI_CODE_HTTP_HEADERS, "", r.pause);
    });
    expect_fault(a, "Server.Producer.DirectoryUnavailable",
                 "Cannot ask the directory whether the consumer certificate "
                 "is valid",
                 r.what);
    std::vector<std::string> f = a.fault();
    if (f.size() == 4) {
      EXPECT_NE(f[3].find(name), std::string::npos) << r.what << ": " << f[3];
    }
  }
  EXPECT_TRUE(daemon_->adapter_log().empty());
  EXPECT_TRUE(kavo::test::eventually(
      [&] {
        std::string log = daemon_->stderr_text();
        size_t line = log.find("RP: Cannot ask the directory");
        return line != std::string::npos &&
               log.find(name, line) != std::string::npos;
      },
      std::chrono::seconds(5)))
      << daemon_->stderr_text();
  // One refusal, one line: the request was not a failed read, and its
  // fault was delivered.
  std::string log = daemon_->stderr_text();
  EXPECT_EQ(log.find("RP: Could not read request"), std::string::npos) << log;
  EXPECT_EQ(log.find("RP: Cannot send"), std::string::npos) << log;
}

// A refused consumer that is gone before its fault can be sent: the
// fault is not dropped without a word, the log says it could not go.
TEST_F(ServgateDirectory, AFaultThatCannotBeSentIsLogged) {
  start();
  Answer a = daemon_->exchange("p1", daemon_->unsure_cert(), [](CHI *chi) {
    CHI_writeCode(chi, CHI_CODE_SIGNED_MESSAGE);
    return false;  // gone before the body
  });
  EXPECT_TRUE(a.messages.empty());
  EXPECT_TRUE(kavo::test::eventually(
      [&] {
        return daemon_->stderr_text().find(
                   "RP: Cannot send fault message: "
                   "Server.Producer.DirectoryUnavailable") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << daemon_->stderr_text();
}

// The preamble: the name selects the producer in any case; unknown and
// skipped producers get their answer byte and nothing more; a peer that
// says nothing or too little never holds a thread for long.
TEST_F(ServgateDaemon, PreambleTable) {
  daemon_->tree().add_producer("broken", "broken");
  daemon_->tree().remove("broken", "consumer_timeout");
  // Shorter than the handshake's own bound of 30 s, which it then takes.
  daemon_->tree().set("p1", "consumer_timeout", "12");
  start();
  struct Row {
    std::string name;
    int answer;
  } rows[] = {
      {"p1", 0},
      {"P1", 0},
      {"nobody", 1},
      {"broken", 2},
      {std::string(100, 'p'), 1},
      {std::string("p1\x01\x1b[31m", 8), 1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(daemon_->preamble(r.name), r.answer) << r.name;
  // Control characters of a peer's name never reach the log as they are.
  EXPECT_EQ(daemon_->stderr_text().find("\x1b[31m"), std::string::npos);

  // A peer that sends part of the name is dropped by the preamble's short
  // deadline (10 s), one that names the producer and then starts no TLS
  // handshake by the handshake's bound (here the consumer time-out of
  // 12 s); neither waits for what a verified consumer gets.
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(5555);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Stall {
    std::string sent;
    std::string answer;  // what the peer reads before the connection ends
    std::chrono::seconds within;
    int fd = -1;
  } stalls[] = {{"p1", "", std::chrono::seconds(15)},
                {std::string("p1") + std::string(98, '\0'),
                 std::string(1, '\0'), std::chrono::seconds(17)}};
  auto begin = std::chrono::steady_clock::now();
  for (Stall &st : stalls) {
    st.fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(st.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(write(st.fd, st.sent.data(), st.sent.size()),
              static_cast<ssize_t>(st.sent.size()));
    timeval tv = {25, 0};
    setsockopt(st.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  for (Stall &st : stalls) {
    std::string got;
    char byte;
    while (read(st.fd, &byte, 1) == 1) got += byte;
    EXPECT_EQ(got, st.answer) << st.sent.size();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, st.within)
        << st.sent.size();
    close(st.fd);
  }
  EXPECT_NE(daemon_->stderr_text().find("RP: Timeout reading producer name"),
            std::string::npos);
  // Many silent peers at once cost only their short wait: the daemon goes
  // on serving.
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    silent.push_back(s);
  }
  expect_echo(daemon_->ask(Query{}));
  for (int s : silent) close(s);
}

// Runs the shape on a daemon of its own: c1 (at 127.0.0.1, with a valid
// certificate) is answered about as fast as on the idle daemon.  The
// stalls are all open and the daemon has admitted its places' worth of
// them before c1 asks, and c1 is measured while they still hold their
// places (their handshake bound has not run out).
void ServgateDaemon::expect_room_for_c1(const StallShape &shape) {
  constexpr std::chrono::seconds kSetUpSeconds{20};
  SCOPED_TRACE(shape.what);
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  ASSERT_TRUE(KTREE_writeString(daemon_->tree().tree(), ADOS_LIST_FIELD,
                                shape.list.c_str()));
  size_t log_start = daemon_->stderr_text().size();
  start();
  expect_echo(daemon_->ask(Query{}));  // warm: directory, adapter, log
  auto unloaded = best_of_three();
  auto begin = steady_clock::now();
  std::vector<int> stalled;
  for (const auto &[address, count] : shape.stalls)
    stall_from(address.c_str(), count, &stalled);
  // On a busy machine the set-up may take a while, and the stalls'
  // handshake bound runs from their first answer.
  bool filled = false;
  std::optional<steady_clock::time_point> first_answer;
  while (!filled && steady_clock::now() - begin < kSetUpSeconds) {
    int n = answered(stalled);
    if (n > 0 && !first_answer) first_answer = steady_clock::now();
    filled = n >= shape.admitted;
    if (!filled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto set_up = steady_clock::now();
  auto loaded = filled ? best_of_three(unloaded) : steady_clock::duration{};
  auto measured = steady_clock::now();
  for (int s : stalled) close(s);
  EXPECT_EQ(daemon_->stop(), 0);
  ASSERT_TRUE(filled) << "set-up did not end in time: the daemon answered "
                      << "fewer than " << shape.admitted << " stalls in "
                      << kSetUpSeconds.count() << " s";
  expect_about_as_fast(loaded, unloaded);
  // A quick answer counts only while the stalls still held their places.
  if (loaded < about_as_fast(unloaded)) {
    EXPECT_LT(measured - *first_answer, seconds(SG_HANDSHAKE_TIMEOUT - 2))
        << "c1 was answered about as fast as idle only once the stalls' "
           "handshake bound had run out";
  }
  auto ms = [](steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::string log = daemon_->stderr_text().substr(log_start);
  size_t cuts = 0;
  for (size_t at = log.find("Handshake cut"); at != std::string::npos;
       at = log.find("Handshake cut", at + 1))
    ++cuts;
  std::cerr << shape.what << ": c1 answered in " << ms(loaded) << " ms ("
            << ms(unloaded) << " ms idle), set-up " << ms(set_up - begin)
            << " ms, " << cuts << " stalls cut\n";
}

// Strangers from one address name the producer and then stall their
// handshakes, more of them than the daemon has threads: they hold only
// the places that nobody else needs, and c1's query is answered about as
// fast as on an idle daemon, in the configuration most servers run (an
// empty antidos list: c1 is a stranger too) and with c1's address listed.
TEST_F(ServgateDaemon, StalledHandshakesFromOneAddressLeaveThreadsForOthers) {
  StallShape shapes[] = {
      {"empty antidos list", "", {{"127.0.0.2", 340}}, SG_STRANGER_LIMIT},
      {"c1's address listed",
       "127.0.0.1\n",
       {{"127.0.0.2", 340}},
       SG_STRANGER_LIMIT},
  };
  for (const StallShape &shape : shapes) expect_room_for_c1(shape);
}

// Strangers from many addresses stall their handshakes: together they
// hold only their part of the places, and c1 still finds room for its
// handshake and its query, whether or not its address is listed, and when
// a listed address stalls as many as it may beside them.
TEST_F(ServgateDaemon,
       StalledHandshakesFromManyAddressesLeaveThreadsForOthers) {
  auto beside_listed = strangers(2, 8, 60);
  beside_listed.push_back({"127.0.0.10", 80});
  StallShape shapes[] = {
      {"empty antidos list, 8 x 60", "", strangers(2, 9, 60),
       SG_STRANGER_LIMIT},
      {"c1's address listed, 8 x 80", "127.0.0.1\n", strangers(2, 9, 80),
       SG_STRANGER_LIMIT},
      {"c1 and 127.0.0.10 listed, 80 from 127.0.0.10 and 420 strangers",
       "127.0.0.1\n127.0.0.10\n", beside_listed, SG_UNNAMED_LIMIT},
  };
  for (const StallShape &shape : shapes) expect_room_for_c1(shape);
}

// servgate starts no request thread while its last one-second sample of
// "/proc/stat" shows no idle CPU: a connection that arrives then waits
// with its preamble unanswered, and is served once a sample shows idle
// time again.
TEST_F(ServgateDaemon, ConnectionsWaitWhileTheCpuShowsNoIdleTime) {
  using std::chrono::seconds;
  kavo::test::FakeCpuStat *cpu = kavo::test::FakeCpuStat::install();
  ASSERT_TRUE(cpu);
  start();
  expect_echo(daemon_->ask(Query{}));
  struct IdleAgain {
    kavo::test::FakeCpuStat *cpu;
    ~IdleAgain() { cpu->set_idle(true); }
  } idle_again{cpu};
  cpu->set_idle(false);
  // The second sample of the held counters shows no idle time; the third
  // comes after it took effect.  One more: an open from before the hold
  // may be counted late.
  ASSERT_TRUE(cpu->wait_for_opens(4, seconds(60)));
  std::vector<int> waiting;
  stall_from("127.0.0.1", 1, &waiting);
  ASSERT_TRUE(cpu->wait_for_opens(2, seconds(60)));
  EXPECT_EQ(answered(waiting), 0) << "admitted while no sample showed idle CPU";
  cpu->set_idle(true);
  auto begin = std::chrono::steady_clock::now();
  while (answered(waiting) == 0 &&
         std::chrono::steady_clock::now() - begin < seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(answered(waiting), 1) << "still waiting once the CPU idled";
  expect_echo(daemon_->ask(Query{}));
  for (int s : waiting) close(s);
}

// The places before a handshake bite only when someone else needs them:
// one consumer's ordinary load on an idle daemon, in the configuration the
// system ships with (c1 a stranger), is answered whole; none of its
// connections is refused or cut.  (A lone address that fills a pool is
// never cut: the thread database's table.)
TEST_F(ServgateDaemon, OneConsumersOrdinaryLoadIsNeitherRefusedNorCut) {
  start();
  expect_echo(daemon_->ask(Query{}));
  constexpr int kClients = 16, kQueries = 6;
  std::vector<Answer> answers(kClients * kQueries);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kQueries; ++i)
        answers[c * kQueries + i] = daemon_->ask(Query{});
    });
  }
  for (auto &t : clients) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    expect_echo(answers[i]);
  }
  EXPECT_EQ(daemon_->stderr_text().find("Handshake cut"), std::string::npos);
}

// A conforming consumer may be slow in its handshake: it looks servgate's
// certificate up in the directory too, and its resolver waits 5 s before
// it asks again.  Its second flight coming 11 s after its first is still
// answered.
TEST_F(ServgateDaemon, HandshakeTable) {
  start();
  struct Row {
    const char *what;
    int pause;  // seconds before the consumer's second flight
  } rows[] = {
      {"at once", 0},
      {"after a resolver retry on the consumer's side", 11},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_->set_server_check_pause(r.pause);
    expect_echo(daemon_->ask(Query{}));
  }
  daemon_->set_server_check_pause(0);
}

// A consumer that streams a query with one attachment as askgate does: the
// SOAP part, then the attachment in pieces, looking for an early answer
// between them, then the signed message and its headers.
class Streamer {
 public:
  // raw: the SOAP part and the attachment's head are written as the
  // sender would frame them, past its 2 MiB limit on the SOAP part (such a
  // stream is never finished: send_raw only).
  Streamer(Daemon &daemon, X509 *cert, const Query &q,
           const std::string &from = "", bool raw = false,
           SSL_SESSION *session = nullptr)
      : cert_(cert) {
    chi_ = daemon.open_link(q.producer, cert, from, session);
    if (!chi_) return;
    // A stream may outlive the harness's one-minute links.
    BIO_set_dlsocket_deadline(CHI_peekBio(chi_.get()), 600);
    BIO_set_dlsocket_timeout(CHI_peekBio(chi_.get()), 600);
    BIO_get_fd(CHI_peekBio(chi_.get()), &fd_);
    const std::string type =
        "multipart/related; type=\"text/xml\"; boundary=\"b1\"";
    if (raw) {
      const std::string soap =
          "Content-Type: " + type +
          "\r\n\r\n--b1\r\nContent-Type: text/xml; charset=UTF-8\r\n"
          "Content-Transfer-Encoding: 8bit\r\n\r\n" +
          q.xml() + "\r\n--b1\r\n";
      const std::string part = "Content-Type: application/octet-stream\r\n\r\n";
      ok_ = CHI_write(chi_.get(), CHI_CODE_HUGE_SOAP, soap.data(),
                      static_cast<long>(soap.size())) >= 0 &&
            CHI_writeCode(chi_.get(), CHI_CODE_ATTACHMENT) >= 0 &&
            CHI_writeChunk(chi_.get(), part.data(),
                           static_cast<long>(part.size())) >= 0;
      ERR_clear_error();
      return;
    }
    swas_.reset(SWAS_new(type.c_str(), chi_.get(), NID_sha1));
    const std::string head =
        "--b1\r\nContent-Type: text/xml; charset=UTF-8\r\n\r\n" + q.xml() +
        "\r\n--b1\r\nContent-Type: application/octet-stream\r\n\r\n";
    ok_ = swas_ && SWAS_addData(swas_.get(), head.data(), head.size());
  }
  bool ok() const { return ok_; }
  // The link's TLS session, for others to resume.
  kavo::SslSessionPtr session() {
    SSL *ssl = nullptr;
    BIO *tls = BIO_find_type(CHI_peekBio(chi_.get()), BIO_TYPE_SSL);
    if (tls) BIO_get_ssl(tls, &ssl);
    return kavo::SslSessionPtr(ssl ? SSL_get1_session(ssl) : nullptr);
  }
  // One piece of the attachment; false when the write failed.
  // Lines end the pieces: the sender passes on what no delimiter can
  // begin, so nothing stays in it.
  bool send(size_t bytes) {
    std::string piece(bytes, 'a');
    if (bytes >= 2) piece.replace(bytes - 2, 2, "\r\n");
    return SWAS_addData(swas_.get(), piece.data(), piece.size()) == 1;
  }
  // Whether servgate has written (an answer before the end of the turn).
  bool answered() {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  // The fault written while the turn was still open (empty: none).
  std::vector<std::string> fault() { return fault_mid_turn(chi_.get()); }
  // Ends the attachment and the turn; the answer.
  Answer finish(EVP_PKEY *key) {
    Answer a;
    a.preamble = 0;
    const std::string tail = "\r\n--b1--\r\n";
    if (!SWAS_addData(swas_.get(), tail.data(), tail.size()) ||
        !SWAS_finishData(swas_.get()))
      return a;
    SIGM *sm = SWAS_getSignedMessage(swas_.get());
    unsigned char *der = nullptr;
    if (!SIGM_sign(sm, key, cert_, EVP_sha1())) return a;
    int len = SIGM_writeToDER(sm, &der);
    kavo::OpenSSLPtr<> owned(der);
    if (len > 0 &&
        CHI_write(chi_.get(), CHI_CODE_SIGNED_MESSAGE, der, len) >= 0 &&
        CHI_write(chi_.get(), CHI_CODE_HTTP_HEADERS, "", 0) >= 0)
      a.messages = Daemon::read_answer(chi_.get());
    ERR_clear_error();
    return a;
  }
  // Attachment bytes written past the sender (they spoil its digest: for
  // a stream that is never finished); false when the write failed, as
  // once servgate has closed the connection.
  bool send_raw(size_t bytes) {
    std::string piece(bytes, 'a');
    bool sent = CHI_writeChunk(chi_.get(), piece.data(),
                               static_cast<long>(piece.size())) >= 0;
    ERR_clear_error();
    return sent;
  }
  void close() {
    swas_.reset();
    chi_.reset();
  }

 private:
  X509 *cert_;
  kavo::Ptr<CHI, CHI_free> chi_;
  kavo::Ptr<SWAS, SWAS_free> swas_;
  int fd_ = -1;
  bool ok_ = false;
};

// One certified organisation (c2) opens 320 connections, 240 from one
// address and 80 from a second, sends a valid streamed request's SOAP part
// on each and then trickles 100 bytes of its attachment every 5 s; like
// askgate it reads the fault of a refused stream and closes.  Its streams
// never hold more threads than leave a share free for others (the rest are
// refused as busy), the trickles end with a fault once they fall below
// the rate floor, and another organisation's query is answered about as
// fast as on an idle daemon.  The links are opened from several threads,
// and until the last is open every stream keeps above the floor: however
// long a busy machine takes to open them, no stream ends before all are
// in (the test says so when opening took too long to fit its run).
TEST_F(ServgateDaemon, OneOrganisationsTrickledStreamsLeaveThreadsForOthers) {
  ASSERT_TRUE(KTREE_writeString(daemon_->tree().tree(), ADOS_LIST_FIELD,
                                "127.0.0.1\n"));
  constexpr int kWindow = 15;  // the consumer time-out: the floor's window
  daemon_->tree().set("p1", "consumer_timeout", std::to_string(kWindow));
  start();
  expect_echo(daemon_->ask(Query{}));
  auto unloaded = timed_echo();
  X509 *c2 = daemon_->other_cert("c2");
  Query q;
  q.consumer = "c2";
  constexpr size_t kLinks = 320;
  std::vector<std::unique_ptr<Streamer>> streams(kLinks);
  // Set by the opener once streams[i] is made; the trickle only then
  // touches it.
  std::vector<std::atomic<bool>> open(kLinks);
  std::atomic<size_t> next{1};
  std::atomic<size_t> openers_left{16};
  auto begin = std::chrono::steady_clock::now();
  // The first link's session is resumed by the others, as a consumer's
  // session cache does: their handshakes cost the machine little.
  streams[0] = std::make_unique<Streamer>(*daemon_, c2, q, "127.0.0.2");
  ASSERT_TRUE(streams[0]->ok());
  kavo::SslSessionPtr session = streams[0]->session();
  open[0] = true;
  std::vector<std::thread> openers;
  for (int t = 0; t < 16; ++t) {
    openers.emplace_back([&] {
      for (size_t i; (i = next++) < kLinks;) {
        // A link whose handshake outlasts the harness's waits on a busy
        // machine is opened again.
        for (int attempt = 0; attempt < 3 && !(streams[i] && streams[i]->ok());
             ++attempt)
          streams[i] = std::make_unique<Streamer>(
              *daemon_, c2, q, i < 240 ? "127.0.0.2" : "127.0.0.3", false,
              session.get());
        open[i] = true;
      }
      --openers_left;
    });
  }
  // Every second, 2 KiB on every open stream servgate has not answered
  // while links are still opening (above the floor), then 100 bytes every
  // 5 s (below it), until servgate has answered all (a stream's floor
  // window in which the trickle starts, or the next, is the last) or well
  // past that.
  int busy = 0, too_slow = 0, other = 0;
  size_t answered = 0;
  std::vector<bool> done(kLinks);
  auto collect = [&] {
    for (size_t i = 0; i < kLinks; ++i) {
      if (done[i] || !open[i] || !streams[i]->answered()) continue;
      std::vector<std::string> f = streams[i]->fault();
      if (f.size() == 4 && f[0] == "Server.Producer.Busy")
        ++busy;
      else if (f.size() == 4 && f[0] == "Server.Producer.CannotReceive" &&
               (f[3].find("transfer below minimum rate") != std::string::npos ||
                f[3].find("operation timeout") != std::string::npos))
        ++too_slow;  // below the floor, or a wait longer than allowed
      else
        ++other;
      streams[i]->close();
      done[i] = true;
      ++answered;
    }
    ERR_clear_error();
  };
  std::optional<std::chrono::steady_clock::time_point> opened;
  std::chrono::steady_clock::duration loaded{};
  std::thread other_org;
  // The pace is the clock's, not the loop's: a loop that lags on a busy
  // machine does not stretch the trickle.
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> last_sent(kLinks);
  for (int second = 0;; ++second) {
    auto tick = begin + std::chrono::seconds(second);
    collect();
    auto now = Clock::now();
    for (size_t i = 0; i < kLinks; ++i) {
      if (!open[i] || done[i]) continue;
      if (!opened) {
        streams[i]->send(2048);
      } else if (now - last_sent[i] >= std::chrono::seconds(5)) {
        streams[i]->send(100);
        last_sent[i] = now;
      }
    }
    if (!opened && openers_left == 0) {
      opened = std::chrono::steady_clock::now();
      // Once the refused links are let go, another organisation asks.
      other_org = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        loaded = timed_echo();
      });
    }
    if (answered == kLinks || second > 280 ||
        (opened && tick > *opened + std::chrono::seconds(SG_STREAM_RATE_GRACE +
                                                         2 * kWindow + 20)))
      break;
    std::this_thread::sleep_until(tick + std::chrono::seconds(1));
  }
  for (auto &t : openers) t.join();
  collect();
  if (other_org.joinable()) other_org.join();
  for (size_t i = 0; i < kLinks; ++i) ASSERT_TRUE(streams[i]->ok()) << i;
  ASSERT_TRUE(opened);
  // With the floor's two windows after it, the run stays within ctest's
  // 300 s.
  ASSERT_LT(*opened - begin, std::chrono::seconds(180))
      << "the machine took too long to open the links: the test would not "
         "end within its time";
  EXPECT_EQ(other, 0);
  EXPECT_EQ(answered, kLinks) << "not answered within the floor's bound";
  EXPECT_GE(too_slow, SG_ORG_STREAMS);
  EXPECT_LE(too_slow, SG_THREAD_LIMIT - SG_THREAD_SHARE);
  EXPECT_EQ(busy + too_slow, static_cast<int>(kLinks));
  expect_about_as_fast(loaded, unloaded);
  EXPECT_EQ(daemon_->adapter_log().size(), 3u);  // c1's three queries
}

// The rate floor bounds trickles, not pauses: its window is the consumer
// time-out (30 s here), the longest single wait of a stream.  A 30 KB/s
// stream that stalls 15 s halfway (a TCP back-off on a lossy link) and a
// 2 KB/s stream that stalls 9 s are answered; a 100 B/s trickle is cut
// with its fault within the grace and one window.
TEST_F(ServgateDaemon, StreamRateFloorTable) {
  start();
  struct Row {
    const char *what;
    size_t rate;                         // bytes a second
    int stall_from, stall_seconds, end;  // seconds since the stream began
    bool answered;
  } rows[] = {
      {"30 KB/s, stalls 15 s halfway", 30000, 15, 15, 45, true},
      {"2 KB/s, stalls 9 s", 2000, 12, 9, 45, true},
      {"a trickle of 100 B/s", 100, 0, 0, 60, false},
  };
  const int window = 30;  // the tree's consumer time-out
  std::vector<std::string> results(std::size(rows));
  std::vector<std::thread> consumers;
  for (size_t r = 0; r < std::size(rows); ++r) {
    consumers.emplace_back([&, r] {
      const Row &row = rows[r];
      Query q;
      q.id = "q-floor-" + std::to_string(r);
      Streamer st(*daemon_, daemon_->consumer_cert(), q);
      if (!st.ok()) {
        results[r] = "could not open";
        return;
      }
      auto begin = std::chrono::steady_clock::now();
      for (int tenth = 0; tenth < row.end * 10; ++tenth) {
        int second = tenth / 10;
        bool stalled = second >= row.stall_from &&
                       second < row.stall_from + row.stall_seconds;
        if (st.answered()) {
          std::vector<std::string> f = st.fault();
          auto spent = std::chrono::steady_clock::now() - begin;
          results[r] =
              (f.size() == 4 ? f[0] + " " + f[3] : "no fault") + " after " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(spent)
                      .count()) +
              " s";
          if (spent > std::chrono::seconds(SG_STREAM_RATE_GRACE + window + 10))
            results[r] += " (late)";
          return;
        }
        if (!stalled && !st.send(row.rate / 10)) {
          results[r] = "send failed";
          return;
        }
        std::this_thread::sleep_until(begin +
                                      std::chrono::milliseconds(100 * tenth));
      }
      Answer a = st.finish(daemon_->key());
      results[r] = a.first_code() == CHI_CODE_SIGNED_MESSAGE
                       ? "answered"
                       : "answer code " + std::to_string(a.first_code());
    });
  }
  for (auto &t : consumers) t.join();
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(rows[r].what);
    if (rows[r].answered) {
      EXPECT_EQ(results[r], "answered");
    } else {
      EXPECT_EQ(results[r].find("Server.Producer.CannotReceive"), 0u)
          << results[r];
      EXPECT_NE(results[r].find("transfer below minimum rate"),
                std::string::npos)
          << results[r];
      EXPECT_EQ(results[r].find("(late)"), std::string::npos) << results[r];
    }
  }
}

// One organisation's streams on an idle daemon: 24 at once are all
// served, not held to the part of its share that streams keep under
// contention.
TEST_F(ServgateDaemon, ConcurrentStreamsOfOneOrganisationAreAllAnswered) {
  start();
  constexpr int kStreams = SG_ORG_STREAMS + 8;
  std::vector<std::unique_ptr<Streamer>> streams;
  for (int i = 0; i < kStreams; ++i) {
    Query q;
    q.id = "q-s" + std::to_string(i);
    streams.push_back(
        std::make_unique<Streamer>(*daemon_, daemon_->consumer_cert(), q));
    ASSERT_TRUE(streams.back()->ok()) << i;
    ASSERT_TRUE(streams.back()->send(4096)) << i;
  }
  // Every stream is in before any ends; a refusal would be written now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<Answer> answers(kStreams);
  std::vector<std::thread> finishers;
  for (int i = 0; i < kStreams; ++i)
    finishers.emplace_back(
        [&, i] { answers[i] = streams[i]->finish(daemon_->key()); });
  for (auto &t : finishers) t.join();
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    expect_echo(answers[i]);
  }
}

// The same protocol from an independent peer (python's socket and ssl
// modules): the wire format is what the other side of the link expects,
// not only what this project's own library writes.
TEST_F(ServgateDaemon, IndependentPeerSpeaksTheWireProtocol) {
  start();
  std::string key = daemon_->dir() + "/key.pem";
  kavo::test::write_file(key, kavo::test::pem_of(daemon_->key()));
  auto hex = [](const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  struct Row {
    const char *what;
    std::string producer;
    unsigned code;
    std::string data;
    std::string expected;
  } rows[] = {
      {"unknown producer", "nobody", 5, "", "1\n"},
      {"code 5", "P1", 5, "x",
       "0\n1 " + hex(be32(400) + "Invalid request type") + "\n"},
      {"code 8 to a master", "p1", 8, std::string(24, '\0'),
       "0\n1 " + hex(be32(0) + "Producer is not slave") + "\n"},
  };
  for (const Row &r : rows) {
    auto [status, out] = kavo::test::servgate::run_command(
        {"/usr/bin/python3",
         kavo::test::source_dir() + "/tests/servgate/sg_peer.py", r.producer,
         daemon_->dir() + "/c1.pem", key, std::to_string(r.code), hex(r.data)});
    EXPECT_EQ(status, 0) << r.what;
    EXPECT_EQ(out, r.expected) << r.what;
  }
}

// The first CHI message: each code gets its handler or its refusal.
TEST_F(ServgateDaemon, FirstMessageCodes) {
  daemon_->tree().set("p1", "schema_uri", "/docs/p1.xsd");
  daemon_->tree().set("p1", "query_list",
                      "p1.echo\np1.manual\np1.missing\np1.headers\n");
  daemon_->tree().set("p1", "acl", "c1 p1.echo\nc1 p1.headers\n");
  start();
  auto one = [&](unsigned code, const std::string &data) {
    return daemon_->exchange("p1", daemon_->consumer_cert(), [&](CHI *chi) {
      return CHI_write(chi, code, data.data(),
                       static_cast<long>(data.size())) >= 0;
    });
  };
  struct Row {
    const char *what;
    unsigned code;
    std::string data;
    unsigned answer_code;
    uint32_t status;  // of a code-1 answer
    std::string text;
  } rows[] = {
      {"schema", CHI_CODE_FILE_REQUEST, "manual.xhtml", CHI_CODE_FILE_ANSWER, 0,
       "Content-type: text/html\r\n\r\n<html>manual.xhtml</html>"},
      {"schema 404", CHI_CODE_FILE_REQUEST, "missing.xhtml",
       CHI_CODE_END_OR_ERROR, 404, "Not Here"},
      {"forbidden file", CHI_CODE_FILE_REQUEST, "manual.pdf",
       CHI_CODE_END_OR_ERROR, 500, "Internal error"},
      {"code 5", CHI_CODE_FILE_ANSWER, "x", CHI_CODE_END_OR_ERROR, 400,
       "Invalid request type"},
      {"not a slave", CHI_CODE_ACL_SYNC, acl_payload({"", "", "", "", "", ""}),
       CHI_CODE_END_OR_ERROR, 0, "Producer is not slave"},
  };
  for (const Row &r : rows) {
    Answer a = one(r.code, r.data);
    ASSERT_EQ(a.preamble, 0) << r.what;
    ASSERT_FALSE(a.messages.empty()) << r.what;
    EXPECT_EQ(a.messages[0].code, r.answer_code) << r.what;
    if (r.answer_code == CHI_CODE_END_OR_ERROR) {
      EXPECT_EQ(simple_error(a.messages[0]),
                (std::pair<uint32_t, std::string>{r.status, r.text}))
          << r.what;
    } else {
      EXPECT_EQ(a.messages[0].data, r.text) << r.what;
    }
  }

  // A code-0 message that is no signed message.
  Answer garbage =
      daemon_->exchange("p1", daemon_->consumer_cert(), [](CHI *chi) {
        return CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, "garbage", 7) >= 0 &&
               CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0) >= 0;
      });
  ASSERT_FALSE(garbage.messages.empty());
  EXPECT_EQ(simple_error(garbage.messages[0]),
            (std::pair<uint32_t, std::string>{400, "Cannot decode request"}));

  // Headers from the peer: a malformed block ends the exchange unanswered;
  // a good one reaches the adapter without the hop-by-hop headers.
  Query q;
  Answer bad = daemon_->ask(q, nullptr, packed({{"X-Trace", "a\r\nb"}}));
  EXPECT_TRUE(bad.messages.empty());
  EXPECT_TRUE(
      daemon_->ask(q, nullptr, std::string("X-Trace\0v", 9)).messages.empty());
  q.service = "p1.headers";
  Answer good = daemon_->ask(q, nullptr,
                             packed({{"X-Trace", "t-1"},
                                     {"Proxy-Authorization", "secret"},
                                     {"Transfer-Encoding", "chunked"},
                                     {"Connection", "upgrade"}}));
  expect_echo(good, "<h>X-Trace</h>");
  std::string seen = Daemon::body_of(good.messages[0].data);
  EXPECT_EQ(seen.find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(seen.find("Transfer-Encoding"), std::string::npos);

  // The peer's headers are not signed: a Content-Type of theirs would have
  // a MIME-aware adapter take the query hidden in the signed header (a
  // whole p1.secret envelope, which c1 may not call) for the root part.
  // The adapter gets the type of the XML that was verified.
  Query secret;
  secret.service = "p1.secret";
  Query smuggler;
  smuggler.extra_header =
      "<x><![CDATA[\r\n--zz\r\nContent-Type: text/xml\r\n\r\n" + secret.xml() +
      "\r\n--zz--\r\n]]></x>";
  expect_echo(daemon_->ask(
      smuggler, nullptr,
      packed({{"Content-Type",
               "multipart/related; type=\"text/xml\"; boundary=\"zz\""},
              {"Content-Transfer-Encoding", "8bit"},
              {"X-Trace", "t-2"}})));
  std::string got = daemon_->adapter_log().back();
  EXPECT_NE(got.find("\"Content-Type\": \"text/xml; charset=\\\"UTF-8\\\"\""),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\"X-Trace\": \"t-2\""), std::string::npos) << got;
  EXPECT_EQ(got.find("multipart/related"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Transfer-Encoding"), std::string::npos) << got;
}

// A query changed from the default one, for the rows of a table.
template <typename Change>
Query with(Change change) {
  Query q;
  change(q);
  return q;
}

// Verification and access: every refusal names its fault; alerts before
// the consumer is verified name the certified peer, never the claimed one.
TEST_F(ServgateDaemon, VerificationTable) {
  start();
  struct Row {
    const char *what;
    Query query;
    X509 *tls;
    X509 *signer;
    const char *code;
    const char *string;
  } rows[] = {
      {"receiver in upper case", with([](Query &q) {
         q.producer = "P1";
         q.service = "P1.echo";
       }),
       nullptr, nullptr, "Server.Producer.ProcessingError",
       "Invalid receiver name in query"},
      {"claimed consumer differs from certificate",
       with([](Query &q) { q.consumer = "c2"; }), nullptr, nullptr,
       "Server.Producer.PeerCertificate", "Invalid DNS name in certificate"},
      {"signed by another organisation", Query{}, nullptr,
       daemon_->other_cert("c2"), "Server.Producer.InvalidSignature",
       "Query had invalid signature"},
      {"unsupported query", with([](Query &q) { q.service = "p1.unknown"; }),
       nullptr, nullptr, "Client.UnsupportedQuery",
       "Query is not supported by adapter"},
      {"not in the ACL", with([](Query &q) { q.service = "p1.unlisted"; }),
       nullptr, nullptr, "Server.Producer.NotAllowed",
       "Query is not permitted"},
      {"upper-case certificate name, lower-case consumer, no ACL",
       with([](Query &q) { q.consumer = "c3"; }), daemon_->other_cert("C3"),
       daemon_->other_cert("C3"), "Server.Producer.NotAllowed",
       "Query is not permitted"},
      {"ACL meta-service without right",
       with([](Query &q) { q.service = "p1.getServiceACL"; }), nullptr, nullptr,
       "Server.Producer.NotAllowed", "Query is not permitted"},
  };
  for (const Row &r : rows) {
    X509 *tls = r.tls ? r.tls : daemon_->consumer_cert();
    std::string der = Daemon::sign(r.query.xml(), r.signer ? r.signer : tls);
    Answer a = daemon_->exchange("p1", tls, [&](CHI *chi) {
      return CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(),
                       static_cast<long>(der.size())) >= 0 &&
             CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0) >= 0;
    });
    expect_fault(a, r.code, r.string, r.what);
  }
  // The wrong-receiver alert with a claimed consumer c2 names c1.
  Query q;
  q.producer = "P1";
  q.service = "P1.echo";
  q.consumer = "c2";
  expect_fault(daemon_->ask(q), "Server.Producer.ProcessingError",
               "Invalid receiver name in query", "claimed c2");
  std::string log = daemon_->stderr_text();
  size_t line = log.rfind("Invalid receiver name in query: P1");
  ASSERT_NE(line, std::string::npos);
  std::string text = log.substr(log.rfind('\n', line) + 1,
                                log.find('\n', line) - log.rfind('\n', line));
  EXPECT_NE(text.find("c1"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2"), std::string::npos) << text;
  // Nothing refused was logged or passed on.
  EXPECT_EQ(daemon_->log_records(), 0);
  EXPECT_TRUE(daemon_->adapter_log().empty());
}

// The refusals of a verified consumer reach one that sends its turn in
// pieces (the message code, a pause, the body): each gets its fault.
TEST_F(ServgateDaemon, RefusalsReachAConsumerThatSendsInPieces) {
  start();
  struct Row {
    const char *what;
    Query query;
    X509 *signer;
    const char *code;
    const char *string;
  } rows[] = {
      {"not in the ACL", with([](Query &q) { q.service = "p1.unlisted"; }),
       nullptr, "Server.Producer.NotAllowed", "Query is not permitted"},
      {"signed by another organisation", Query{}, daemon_->other_cert("c2"),
       "Server.Producer.InvalidSignature", "Query had invalid signature"},
      {"claimed consumer differs from certificate",
       with([](Query &q) { q.consumer = "c2"; }), nullptr,
       "Server.Producer.PeerCertificate", "Invalid DNS name in certificate"},
      {"receiver in upper case", with([](Query &q) {
         q.producer = "P1";
         q.service = "P1.echo";
       }),
       nullptr, "Server.Producer.ProcessingError",
       "Invalid receiver name in query"},
  };
  const auto pause = std::chrono::milliseconds(300);
  for (const Row &r : rows) {
    X509 *tls = daemon_->consumer_cert();
    std::string der = Daemon::sign(r.query.xml(), r.signer ? r.signer : tls);
    Answer a = daemon_->exchange("p1", tls, [&](CHI *chi) {
      return write_in_pieces(chi, CHI_CODE_SIGNED_MESSAGE, der, pause) &&
             write_in_pieces(chi, CHI_CODE_HTTP_HEADERS, "", pause);
    });
    expect_fault(a, r.code, r.string, r.what);
  }
  EXPECT_TRUE(daemon_->adapter_log().empty());
  EXPECT_EQ(daemon_->stderr_text().find("RP: Cannot send"), std::string::npos)
      << daemon_->stderr_text();
}

// A batch-signed query: the signing certificate comes from the directory
// by its imprint, must be valid there, issued by one of the daemon's CAs
// and name the TLS peer.
TEST_F(ServgateDaemon, BatchSignatureTable) {
  start();
  struct Row {
    const char *what;
    X509 *signer;
    const char *fault_string;  // null: answered
  } rows[] = {
      {"published, valid, ours", daemon_->consumer_cert(), nullptr},
      {"published but revoked", daemon_->other_cert("c1-revoked"),
       "Consumer sign certificate is revoked"},
      {"valid but from no CA of ours", daemon_->foreign_cert(),
       "Consumer sign certificate is not trusted"},
      {"another organisation's certificate", daemon_->other_cert("c2"),
       "Consumer sign certificate is not trusted"},
      {"not published", daemon_->other_cert("org.c1"),
       "Cannot determine consumer sign certificate"},
  };
  for (const Row &r : rows) {
    std::string der = batch_signed(Query{}.xml(), r.signer, daemon_->key());
    ASSERT_FALSE(der.empty()) << r.what;
    Answer a = daemon_->exchange("p1", daemon_->consumer_cert(), [&](CHI *chi) {
      return CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(),
                       static_cast<long>(der.size())) >= 0 &&
             CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0) >= 0;
    });
    if (!r.fault_string) {
      expect_echo(a);
    } else {
      expect_fault(a, "Server.Producer.NoPartnerCertificate", r.fault_string,
                   r.what);
    }
  }
}

// The response pipeline against the scripted adapter.
TEST_F(ServgateDaemon, ResponsePipelineTable) {
  daemon_->tree().set("p1", "consumer_timeout", "4");
  start();
  auto ask = [&](const std::string &service) {
    Query q;
    q.service = service;
    return daemon_->ask(q);
  };
  // An adapter fault reaches the consumer unchanged as code 3.
  Answer fault = ask("p1.fault");
  ASSERT_EQ(fault.first_code(), static_cast<int>(CHI_CODE_FAULT_XML));
  EXPECT_NE(fault.messages[0].data.find("Server.Adapter.Broken"),
            std::string::npos);
  // A fault code with a line break is passed on but never becomes an
  // alert code or a log line of its own.
  Answer bad = ask("p1.badcode");
  ASSERT_EQ(bad.first_code(), static_cast<int>(CHI_CODE_FAULT_XML));
  EXPECT_EQ(daemon_->stderr_text().find("\nInjected: yes"), std::string::npos);
  // Both are logged in the one line format, the producer as own party
  // (the line follows the answer: it may take a moment).
  auto logged = [&](const std::string &line) {
    for (int i = 0; i < 100; ++i) {
      if (daemon_->stderr_text().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  for (const char *code : {"Server.Adapter.Broken", "Server.Bad?Injected: yes"})
    EXPECT_TRUE(logged(std::string("me: p1; message: Received error message "
                                   "from adapter server (code: ") +
                       code +
                       ", message: adapter says no, actor: (none), detail: "
                       "(none))"))
        << code;
  expect_fault(ask("p1.html"), "Server.NoResponse",
               "Could not get response from adapter server", "html");
  // A silent adapter: the query's budget ends both the adapter call and
  // the connection (the answer's deadline is the same budget).
  auto begin = std::chrono::steady_clock::now();
  Answer stalled = ask("p1.stall");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  for (const Message &m : stalled.messages)
    EXPECT_NE(m.code, CHI_CODE_SIGNED_MESSAGE);

  // A multipart answer streams as codes 6 and 7, then the signed message
  // and the headers.
  Answer parts = ask("p1.multipart");
  std::vector<unsigned> codes;
  for (const Message &m : parts.messages) codes.push_back(m.code);
  ASSERT_EQ(codes.size(), 4u) << ::testing::PrintToString(codes);
  ASSERT_EQ(codes, (std::vector<unsigned>{
                       CHI_CODE_HUGE_SOAP, CHI_CODE_ATTACHMENT,
                       CHI_CODE_SIGNED_MESSAGE, CHI_CODE_HTTP_HEADERS}));
  EXPECT_GE(parts.messages[1].data.size(), 100000u);
  // The signature covers the SOAP part that travelled in code 6 and the
  // digests of the attachment.
  const std::string &head = parts.messages[0].data;
  size_t xml_begin = head.find("<?xml");
  size_t xml_end = head.rfind("Envelope>") + 9;
  ASSERT_NE(xml_begin, std::string::npos);
  kavo::SigmPtr sm(SIGM_readFromDER(
      reinterpret_cast<const unsigned char *>(parts.messages[2].data.data()),
      parts.messages[2].data.size()));
  ASSERT_TRUE(sm);
  ASSERT_TRUE(SIGM_setSoapMessage(sm.get(), head.data() + xml_begin,
                                  xml_end - xml_begin, EVP_sha1()));
  EXPECT_EQ(SIGM_verifySignature(sm.get(), daemon_->producer_cert("p1")), 1);
  std::string attachment(100000, '\0');
  for (size_t i = 0; i < attachment.size(); ++i)
    attachment[i] = static_cast<char>(i % 251);
  unsigned char digest[20];
  SHA1(reinterpret_cast<const unsigned char *>(attachment.data()),
       attachment.size(), digest);
  EXPECT_EQ(SIGM_verifyAttachment(sm.get(), digest, 20, NID_sha1), 1);
  // One that breaks off mid-stream ends the connection: no fault in the
  // middle of the stream, no signed message.
  Answer cut = ask("p1.cut");
  for (const Message &m : cut.messages) {
    EXPECT_NE(m.code, CHI_CODE_ERROR_STRINGS);
    EXPECT_NE(m.code, CHI_CODE_SIGNED_MESSAGE);
  }
  // Meta-services: getState needs neither the query list nor an ACL.
  Answer state = ask("p1.getState");
  ASSERT_EQ(state.first_code(), static_cast<int>(CHI_CODE_SIGNED_MESSAGE));
  Answer acl = ask("p1.getProducerACL");
  ASSERT_EQ(acl.first_code(), static_cast<int>(CHI_CODE_SIGNED_MESSAGE));
  EXPECT_NE(Daemon::body_of(acl.messages[0].data).find("p1.echo"),
            std::string::npos);
  // Logged: the queries that reached the adapter (meta-services are not).
  EXPECT_EQ(daemon_->log_records(), 6);
  EXPECT_EQ(daemon_->stop(), 0);
  auto [status, out] = daemon_->verify_chain();
  EXPECT_EQ(status, 0) << out;
}

// A query with an attachment streams in (codes 6 and 7, then the signed
// message), with SHA-1 and with SHA-512 digests, and reaches the adapter
// as a multipart request.
TEST_F(ServgateDaemon, AttachmentsInTheQuery) {
  start();
  std::string attachment(5000, '\0');
  for (size_t i = 0; i < attachment.size(); ++i)
    attachment[i] = static_cast<char>('a' + i % 26);
  std::string doc = "--b1\r\nContent-Type: text/xml; charset=UTF-8\r\n\r\n" +
                    Query{}.xml() +
                    "\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Transfer-Encoding: binary\r\n\r\n" +
                    attachment + "\r\n--b1--\r\n";
  for (int nid : {NID_sha1, NID_sha512}) {
    Answer a = daemon_->exchange("p1", daemon_->consumer_cert(), [&](CHI *chi) {
      kavo::Ptr<SWAS, SWAS_free> swas(SWAS_new(
          "multipart/related; type=\"text/xml\"; boundary=\"b1\"", chi, nid));
      if (!swas || !SWAS_addData(swas.get(), doc.data(), doc.size()) ||
          !SWAS_finishData(swas.get()))
        return false;
      SIGM *sm = SWAS_getSignedMessage(swas.get());
      if (!SIGM_sign(sm, daemon_->key(), daemon_->consumer_cert(), EVP_sha1()))
        return false;
      unsigned char *der = nullptr;
      int len = SIGM_writeToDER(sm, &der);
      kavo::OpenSSLPtr<> owned(der);
      return len > 0 &&
             CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der, len) >= 0 &&
             CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0) >= 0;
    });
    expect_echo(a);
    auto log = daemon_->adapter_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("multipart/related"), std::string::npos);
    EXPECT_NE(log.back().find(attachment.substr(0, 200)), std::string::npos);
  }
  EXPECT_EQ(daemon_->log_records(), 2);
}

TEST_F(ServgateDaemon, ConsumerNameTransformBothWays) {
  daemon_->tree().set("p1", "transform", "1");
  daemon_->tree().set("p1", "acl", "org.c1 p1.echo\n");
  start();
  Query q;
  q.consumer = "org.c1";
  Answer a = daemon_->ask(q, daemon_->other_cert("org.c1"));
  expect_echo(a, "org.c1</tvn:consumer>");
  auto log = daemon_->adapter_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("<tvn:consumer>c1</tvn:consumer>"), std::string::npos)
      << log[0];
  // A query with attachments cannot have its consumer rewritten on the way
  // to the adapter: it is refused with a fault of its own.
  std::string doc = "--b1\r\nContent-Type: text/xml; charset=UTF-8\r\n\r\n" +
                    q.xml() +
                    "\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
                    "\r\nabc\r\n--b1--\r\n";
  X509 *cert = daemon_->other_cert("org.c1");
  Answer refused = daemon_->exchange("p1", cert, [&](CHI *chi) {
    kavo::Ptr<SWAS, SWAS_free> swas(
        SWAS_new("multipart/related; type=\"text/xml\"; boundary=\"b1\"", chi,
                 NID_sha1));
    if (!swas || !SWAS_addData(swas.get(), doc.data(), doc.size()) ||
        !SWAS_finishData(swas.get()))
      return false;
    SIGM *sm = SWAS_getSignedMessage(swas.get());
    unsigned char *der = nullptr;
    int len = SIGM_sign(sm, daemon_->key(), cert, EVP_sha1())
                  ? SIGM_writeToDER(sm, &der)
                  : 0;
    kavo::OpenSSLPtr<> owned(der);
    return len > 0 && CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der, len) >= 0 &&
           CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0) >= 0;
  });
  expect_fault(refused, "Server.Producer.ProcessingError",
               "Request transformation is not supported", "attachments");
  EXPECT_EQ(daemon_->adapter_log().size(), 1u);
}

// An answer that asks to be encoded goes through the mangler with the key
// of the producer this daemon serves, whatever producer the adapter wrote.
TEST_F(ServgateDaemon, EncodedAnswerIsMangledWithTheServedProducersKey) {
  daemon_->tree().set("p1", "query_list", "p1.encoded\n");
  daemon_->tree().set("p1", "acl", "c1 p1.encoded\n");
  std::string script =
      kavo::test::source_dir() + "/tests/servgate/sg_mangler.py";
  std::string socket_path = daemon_->top() + "/var/run/kavo.mangler.socket";
  std::string log = daemon_->top() + "/mangler.log";
  const char *argv[] = {"/usr/bin/python3", script.c_str(), socket_path.c_str(),
                        log.c_str(), nullptr};
  kavo::test::LifelineChild mangler =
      kavo::test::start_with_lifeline(argv, 20000);
  start();
  Query q;
  q.service = "p1.encoded";
  Answer a = daemon_->ask(q);
  ASSERT_EQ(a.first_code(), static_cast<int>(CHI_CODE_SIGNED_MESSAGE))
      << (a.fault().size() > 1 ? a.fault()[1] : "");
  EXPECT_EQ(Daemon::verify(a.messages[0].data, daemon_->producer_cert("p1")),
            1);
  EXPECT_NE(
      Daemon::body_of(a.messages[0].data).find("<answer>mangled</answer>"),
      std::string::npos);
  EXPECT_EQ(kavo::test::read_file(log), "p1_db1\n");
  mangler.stop();
}

TEST_F(ServgateDaemon, AclSynchronisation) {
  daemon_->tree().set("p1", "role", "1");
  start();
  std::string good =
      acl_payload({"c2 p1.echo\n", "", "", "p1.echo\n", "c2\n", ""});
  auto sync = [&](X509 *cert, const std::string &payload) {
    return daemon_->exchange("p1", cert, [&](CHI *chi) {
      return CHI_write(chi, CHI_CODE_ACL_SYNC, payload.data(),
                       static_cast<long>(payload.size())) >= 0;
    });
  };
  X509 *master = daemon_->producer_cert("p1");
  // A foreign organisation's certificate stores nothing.
  expect_fault(sync(daemon_->other_cert("c2"), good), "", "Foreign peer",
               "foreign");
  std::string too_short = good.substr(0, 23);
  std::string one_more = good + "x";
  std::string huge_first = be32(0xfffffff0u) + good.substr(4);
  for (const std::string &p : {too_short, one_more, huge_first})
    expect_fault(sync(master, p), "", "Failed to refresh ACLs", "payload");
  // The export runs make under the top directory; without its makefile it
  // fails after the ACLs are stored.
  expect_fault(sync(master, good), "", "Failed to export ACL to VEMO", "make");
  kavo::test::write_file(daemon_->top() + "/etc/vemo_promoted", "");
  Answer ok = sync(master, good);
  ASSERT_EQ(ok.first_code(), static_cast<int>(CHI_CODE_ACL_SYNC_ANSWER));
  // The new ACL is in force: c2 may ask, c1 no longer.
  Query q;
  q.consumer = "c2";
  expect_echo(daemon_->ask(q, daemon_->other_cert("c2")));
  expect_fault(daemon_->ask(Query{}), "Server.Producer.NotAllowed",
               "Query is not permitted", "c1 after sync");
  std::string list = kavo::test::read_file(daemon_->tree().root() +
                                           "/proxy/producers/antidos_list");
  EXPECT_NE(list.find("127.0.0.2"), std::string::npos) << list;
  // A reload reads the same stored fields.
  kill(daemon_->pid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  expect_echo(daemon_->ask(q, daemon_->other_cert("c2")));
}

// The export's make: its failure and its exit status are reported.
TEST_F(ServgateDaemon, AclExportMakeFailsAndSucceeds) {
  daemon_->tree().set("p1", "role", "1");
  start();
  std::string good = acl_payload({"c1 p1.echo\n", "", "", "p1.echo\n", "", ""});
  auto sync = [&] {
    return daemon_->exchange("p1", daemon_->producer_cert("p1"), [&](CHI *chi) {
      return CHI_write(chi, CHI_CODE_ACL_SYNC, good.data(),
                       static_cast<long>(good.size())) >= 0;
    });
  };
  std::string makefile = daemon_->top() + "/etc/Makefile.proxy";
  kavo::test::write_file(makefile, "vemo-serverconf:\n\texit 3\n");
  expect_fault(sync(), "", "Failed to export ACL to VEMO", "make exits 3");
  EXPECT_NE(daemon_->stderr_text().find("script returned error"),
            std::string::npos);
  kavo::test::write_file(makefile, "vemo-serverconf:\n\ttouch exported\n");
  ASSERT_EQ(sync().first_code(), static_cast<int>(CHI_CODE_ACL_SYNC_ANSWER));
  EXPECT_EQ(access((daemon_->top() + "/etc/exported").c_str(), F_OK), 0);
  // A make that cannot be run is a failure of its own, not a hang.
  std::string not_a_program = daemon_->dir() + "/not-a-program";
  kavo::test::write_file(not_a_program, "");
  chmod(not_a_program.c_str(), 0644);
  ASSERT_TRUE(kavo::test::bind_over(not_a_program, "/usr/bin/make"));
  expect_fault(sync(), "", "Failed to export ACL to VEMO", "make missing");
  umount2("/usr/bin/make", MNT_DETACH);
}

// SIGTERM while queries wait on the adapter: every wait is woken, the
// daemon ends in order with status 0 and the log chain is whole.
TEST_F(ServgateDaemon, SigtermWithQueriesInFlightExitsZero) {
  start();
  std::vector<std::thread> clients;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      Query q;
      q.service = "p1.stall";
      daemon_->ask(q);
      ++ended;
    });
  }
  // Wait until the adapter has every query.
  for (int i = 0; i < 200 && daemon_->adapter_log().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(daemon_->adapter_log().size(), 4u);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_->stop(SIGTERM, 20), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  for (auto &t : clients) t.join();
  EXPECT_EQ(ended.load(), 4);
  auto [status, out] = daemon_->verify_chain();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(daemon_->log_records(), 4);
}

// SIGKILL in the middle of load: every answered query is in the log, the
// chain verifies, and a restarted daemon (over the stale pid file) serves.
TEST_F(ServgateDaemon, KilledUnderLoadRestartsWithEveryAnsweredQueryLogged) {
  start();
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50 && !stop; ++i)
        if (daemon_->ask(Query{}).first_code() ==
            static_cast<int>(CHI_CODE_SIGNED_MESSAGE))
          ++answered;
    });
  }
  for (int i = 0; i < 200 && answered.load() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
  stop = true;
  for (auto &t : clients) t.join();
  EXPECT_GE(answered.load(), 10);
  EXPECT_GE(daemon_->log_records(), answered.load());
  auto [status, out] = daemon_->verify_chain();
  EXPECT_EQ(status, 0) << out;
  start();
  expect_echo(daemon_->ask(Query{}));
}

// SIGHUP reloads while queries run: none of them is lost.
TEST_F(ServgateDaemon, ReloadDuringQueriesLosesNone) {
  start();
  std::atomic<bool> done{false};
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        Answer a = daemon_->ask(Query{});
        if (a.first_code() == static_cast<int>(CHI_CODE_SIGNED_MESSAGE))
          ++good;
        else
          ++bad;
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    kill(daemon_->pid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (auto &t : clients) t.join();
  done = true;
  EXPECT_EQ(good.load(), 24);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(daemon_->running());
  EXPECT_EQ(daemon_->stop(), 0);
  auto [status, out] = daemon_->verify_chain();
  EXPECT_EQ(status, 0) << out;
}

// A peer that leaves before its answer is written costs the daemon
// nothing: the write fails, the process goes on.
TEST_F(ServgateDaemon, WriteToClosedPeerDoesNotEndTheDaemon) {
  start();
  Query q;
  std::string der = Daemon::sign(q.xml(), daemon_->consumer_cert());
  for (int i = 0; i < 3; ++i) {
    daemon_->exchange("p1", daemon_->consumer_cert(), [&](CHI *chi) {
      CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(),
                static_cast<long>(der.size()));
      CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0);
      // Leave without reading the answer: the connection closes now.
      return false;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(daemon_->running());
  expect_echo(daemon_->ask(Query{}));
}

// A consumer that leaves while the adapter works ends the adapter call at
// once: its thread does not wait out the consumer time-out.
TEST_F(ServgateDaemon, ConsumerThatLeavesEndsItsAdapterCall) {
  start();
  Query q;
  q.service = "p1.stall";
  std::string der = Daemon::sign(q.xml(), daemon_->consumer_cert());
  daemon_->exchange("p1", daemon_->consumer_cert(), [&](CHI *chi) {
    CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(),
              static_cast<long>(der.size()));
    CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0);
    for (int i = 0; i < 200 && daemon_->adapter_log().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;  // leave now: the connection closes
  });
  ASSERT_EQ(daemon_->adapter_log().size(), 1u);
  // The adapter stays silent for 30 s, the consumer time-out is 30 s.
  bool abandoned = false;
  for (int i = 0; i < 100 && !abandoned; ++i) {
    abandoned = daemon_->stderr_text().find(
                    "RP: Consumer closed the connection; adapter query "
                    "abandoned") != std::string::npos;
    if (!abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(abandoned);
  expect_echo(daemon_->ask(Query{}));
}

// What a peer sends before it is verified is bounded: a file name or a
// header block over the small cap is refused unread, unanswered.
TEST_F(ServgateDaemon, UnverifiedMessagesOverTheirCapAreRefused) {
  start();
  std::string big(RECO_SMALL_MESSAGE_MAX + 1, 'x');
  Answer name =
      daemon_->exchange("p1", daemon_->consumer_cert(), [&](CHI *chi) {
        return CHI_write(chi, CHI_CODE_FILE_REQUEST, big.data(),
                         static_cast<long>(big.size())) >= 0;
      });
  EXPECT_TRUE(name.messages.empty()) << name.first_code();
  Answer headers = daemon_->ask(Query{}, nullptr, packed({{"X-Big", big}}));
  EXPECT_TRUE(headers.messages.empty()) << headers.first_code();
  EXPECT_TRUE(daemon_->adapter_log().empty());
  expect_echo(daemon_->ask(Query{}));
}

constexpr size_t kMiB = 1024 * 1024;

// Waits (at most 20 s) until a holder has started sending: false if it
// has not.
bool wait_until_started(const std::atomic<size_t> &sent) {
  for (int wait = 0; sent == 0 && wait < 400; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return sent != 0;
}

// Waits (at most 20 s) until no counter has moved for a second.
void wait_until_still(const std::vector<std::atomic<size_t>> &counters) {
  size_t last = 0;
  int still = 0;
  for (int i = 0; i < 100 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t sum = 0;
    for (const auto &c : counters) sum += c.load();
    still = sum == last ? still + 1 : 0;
    last = sum;
  }
}

// A connection of cert's organisation (c2 by default) that sends the
// first mib MiB of a query to p2, counting them in sent, and holds it
// unfinished until release is set.
std::thread hold_unverified(Daemon &daemon, size_t mib,
                            std::atomic<size_t> &sent,
                            const std::atomic<bool> &release,
                            X509 *cert = nullptr) {
  if (!cert) cert = daemon.other_cert("c2");
  return std::thread([&daemon, mib, &sent, &release, cert] {
    const std::string piece(kMiB, 'x');
    daemon.exchange("p2", cert, [&](CHI *chi) {
      if (CHI_writeCode(chi, CHI_CODE_SIGNED_MESSAGE) < 0) return false;
      for (size_t m = 0; m < mib; ++m) {
        if (CHI_writeChunk(chi, piece.data(), static_cast<long>(piece.size())) <
            0)
          return false;
        sent += piece.size();
      }
      while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;  // leave with the message unfinished
    });
  });
}

// An organisation's messages to p2 that hold 190 of the 192 MiB of
// unverified bytes it may hold, until the object goes: too little room is
// left for a stream's SOAP part of a few MiB.
class BudgetAtTheBrim {
 public:
  BudgetAtTheBrim(Daemon &daemon, X509 *cert) : sent_(std::size(kHeld)) {
    for (size_t i = 0; i < std::size(kHeld); ++i) {
      holders_.push_back(
          hold_unverified(daemon, kHeld[i], sent_[i], release_, cert));
      EXPECT_TRUE(wait_until_started(sent_[i]))
          << "holder " << i << " sent nothing within 20 s";
    }
    wait_until_still(sent_);
  }
  ~BudgetAtTheBrim() {
    release_ = true;
    for (auto &t : holders_) t.join();
  }
  BudgetAtTheBrim(const BudgetAtTheBrim &) = delete;
  BudgetAtTheBrim &operator=(const BudgetAtTheBrim &) = delete;
  // Every holder has sent all its bytes.
  bool full() const {
    for (size_t i = 0; i < std::size(kHeld); ++i)
      if (sent_[i] != kHeld[i] * kMiB) return false;
    return true;
  }

 private:
  static constexpr size_t kHeld[] = {60, 60, 60, 14};
  std::atomic<bool> release_{false};
  std::vector<std::atomic<size_t>> sent_;
  std::vector<std::thread> holders_;
};

// One organisation's unverified messages hold no more than the budget
// less a share: five connections of c2 that each send 60 MiB of a query
// to p2 and stop there, more than the whole budget together, leave room
// for another consumer's 6 MiB query to p1, which is answered at once: a
// query that waited for room would be told busy at p1's consumer
// time-out, long before p2's ends a holder.  The holders that find no
// room wait, their bytes unread, until the daemon stops.
TEST_F(ServgateDaemon, OneOrganisationsUnverifiedHoldersLeaveRoomForOthers) {
  daemon_->add_producer("p2");
  daemon_->tree().set("p1", "consumer_timeout", "10");
  daemon_->tree().set("p2", "consumer_timeout", "120");
  start();
  constexpr int kHolders = 5;
  std::atomic<bool> release{false};
  std::vector<std::atomic<size_t>> sent(kHolders);
  std::vector<std::thread> holders;
  // One after the other, each as far as the daemon lets it come.
  for (int i = 0; i < kHolders; ++i) {
    if (i > 0) {
      EXPECT_TRUE(wait_until_started(sent[i - 1]))
          << "holder " << i - 1 << " sent nothing within 20 s";
    }
    wait_until_still(sent);
    holders.push_back(hold_unverified(*daemon_, 60, sent[i], release));
  }
  EXPECT_TRUE(wait_until_started(sent[kHolders - 1]))
      << "the last holder sent nothing within 20 s";
  wait_until_still(sent);
  Query q;
  q.extra_body = kavo::test::servgate::padding(6 * kMiB);
  Answer a = daemon_->ask(q);
  expect_echo(a);
  // A stop ends the waits for room at once.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_->stop(SIGTERM, 20), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  release = true;
  for (auto &t : holders) t.join();
}

// Concurrent large queries of one consumer on an idle daemon: each is
// answered (here with the ACL's refusal, which comes after verification,
// so that the test is about the door and not the adapter) or told that
// the producer is busy; none is cut.  The organisation may hold three
// quarters of the budget (192 MiB): two of 50 MiB and three of 30 MiB are
// all answered; of sixteen of 20 MiB, that grow together, at least as
// many as fit at once are answered, and a message gives way only when
// none of the organisation's could finish otherwise.  p1's consumer
// time-out leaves room for reading and verifying them under the
// sanitizers on a busy machine.
TEST_F(ServgateDaemon, ConcurrentLargeQueriesAreAnsweredOrToldBusy) {
  daemon_->tree().set("p1", "consumer_timeout", "120");
  start();
  struct Row {
    int queries;
    size_t size;
    int answered;  // at least
  } rows[] = {{2, 50 * kMiB, 2}, {3, 30 * kMiB, 3}, {16, 20 * kMiB, 10}};
  for (const Row &r : rows) {
    const std::string what = std::to_string(r.queries) + " of " +
                             std::to_string(r.size / kMiB) + " MiB";
    Query q;
    q.service = "p1.unlisted";
    q.extra_body = kavo::test::servgate::padding(r.size);
    const std::string der = Daemon::sign(q.xml(), daemon_->consumer_cert());
    ASSERT_GT(der.size(), r.size);
    std::vector<Answer> answers(r.queries);
    std::vector<std::thread> consumers;
    for (int i = 0; i < r.queries; ++i) {
      consumers.emplace_back([&, i] {
        answers[i] =
            daemon_->exchange("p1", daemon_->consumer_cert(), [&](CHI *chi) {
              return CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(),
                               static_cast<long>(der.size())) >= 0 &&
                     CHI_write(chi, CHI_CODE_HTTP_HEADERS, "", 0) >= 0;
            });
      });
    }
    for (auto &t : consumers) t.join();
    int answered = 0, busy = 0, cut = 0;
    for (const Answer &a : answers) {
      std::vector<std::string> f = a.fault();
      if (f.size() != 4u) {
        ++cut;
      } else if (f[0] == "Server.Producer.Busy") {
        ++busy;
        EXPECT_NE(f[3].find("gave way to older ones"), std::string::npos)
            << what << ": " << f[3];
      } else {
        ++answered;
        EXPECT_EQ(f[0], "Server.Producer.NotAllowed") << what << ": " << f[1];
      }
    }
    EXPECT_EQ(cut, 0) << what << ": " << busy << " told busy";
    EXPECT_GE(answered, r.answered) << what << ": " << busy << " told busy";
  }
}

// A query that finds no room within the wait's limit (p1's consumer
// time-out, 3 s here) is told that the producer is busy: its consumer, its
// turn still being read, finishes writing and reads the fault.  The room
// is held by the same organisation's three messages to p2 (177 MiB
// charged of the 192 MiB it may hold), whose time-out is longer.
TEST_F(ServgateDaemon, QueryThatFindsNoRoomInTimeIsToldBusy) {
  daemon_->add_producer("p2");
  daemon_->tree().set("p1", "consumer_timeout", "3");
  start();
  constexpr int kHolders = 3;
  std::atomic<bool> release{false};
  std::vector<std::atomic<size_t>> sent(kHolders);
  std::vector<std::thread> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(hold_unverified(*daemon_, 60, sent[i], release));
  }
  for (int i = 0; i < kHolders; ++i) {
    EXPECT_TRUE(wait_until_started(sent[i]))
        << "holder " << i << " sent nothing within 20 s";
  }
  wait_until_still(sent);
  for (int i = 0; i < kHolders; ++i) EXPECT_EQ(sent[i].load(), 60 * kMiB) << i;
  Query q;
  q.consumer = "c2";
  q.service = "p1.unlisted";
  q.extra_body = kavo::test::servgate::padding(20 * kMiB);
  Answer a = daemon_->ask(q, daemon_->other_cert("c2"));
  release = true;
  for (auto &t : holders) t.join();
  expect_fault(a, "Server.Producer.Busy",
               "Too many unverified requests in progress", "no room");
  std::vector<std::string> f = a.fault();
  if (f.size() == 4) {
    EXPECT_NE(f[3].find("no room for unverified messages within the wait"),
              std::string::npos)
        << f[3];
  }
}

// The kinds of the alert mails the daemon sent so far: the To and Subject
// lines of each, with the text of every mail of that kind in order.
std::map<std::string, std::vector<std::string>> mails_by_kind(
    const kavo::test::FakeSendmail &mail) {
  std::map<std::string, std::vector<std::string>> kinds;
  for (int n = 1; n <= mail.runs(); ++n) {
    std::string input = mail.input(n);
    size_t head_end = input.find("\n\n");
    if (head_end == std::string::npos) continue;
    kinds[input.substr(0, head_end)].push_back(input.substr(head_end + 2));
  }
  return kinds;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// The head of the alert mail a stranger's failed handshake makes.
const char kStrangersMail[] =
    "To:  ops@p1.test\n"
    "Subject: alert Server.Producer.CannotReceive from proxy p1";

// A stranger names p1 and then sends no TLS handshake but junk, until
// servgate closes the connection.
void fail_handshake(Daemon &daemon) {
  int fd = -1;
  ASSERT_EQ(daemon.preamble("p1", &fd), 0);
  kavo::Fd owned(fd);
  static const char kJunk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, kJunk, sizeof kJunk - 1),
            static_cast<ssize_t>(sizeof kJunk - 1));
  char buf[512];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// Alerts an outsider can trigger at will: 30 strangers that fail their
// handshake and 10 streamed requests of c1 refused as busy (c1's messages
// to p2 hold the budget of unverified messages to the brim).  Every one
// is logged, but each kind is mailed (to p1's contacts; for the refusals
// to c1's too) and sent to monitoring once; when servgate stops, the
// latest of each kind goes out counting the others.
TEST_F(ServgateDaemon, AlertsAnOutsiderTriggersAreMailedOnceAMinute) {
  constexpr int kStrangers = 30;
  constexpr int kRefused = 10;
  kavo::test::MonitorListener monitor(daemon_->top() +
                                      "/var/run/sender_socket");
  daemon_->add_producer("p2");
  daemon_->tree().set("p2", "consumer_timeout", "300");
  daemon_->tree().set("p1", "consumer_timeout", "3");
  start();
  BudgetAtTheBrim brim(*daemon_, daemon_->consumer_cert());
  ASSERT_TRUE(brim.full());

  // The minute of each kind starts with its first alert.
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kStrangers; ++i) fail_handshake(*daemon_);
  Query q;
  q.extra_body = kavo::test::servgate::padding(6 * kMiB);
  std::vector<std::unique_ptr<Streamer>> streams(kRefused);
  {
    std::vector<std::thread> openers;
    for (auto &st : streams) {
      openers.emplace_back([&] {
        st = std::make_unique<Streamer>(*daemon_, daemon_->consumer_cert(), q,
                                        "", true);
      });
    }
    for (auto &t : openers) t.join();
  }
  ASSERT_TRUE(kavo::test::eventually(
      [&] {
        for (auto &st : streams)
          if (!st->answered()) return false;
        return true;
      },
      std::chrono::seconds(30)));
  int busy = 0;
  for (auto &st : streams) {
    std::vector<std::string> f = st->fault();
    if (f.size() == 4 && f[0] == "Server.Producer.Busy") ++busy;
  }
  ERR_clear_error();
  EXPECT_EQ(busy, kRefused);

  // The first mail of each kind is out; the rest are held back for the
  // minute.
  const std::string strangers_kind = kStrangersMail;
  const std::string busy_kind =
      "To:  ops@p1.test, ops@c1.test\n"
      "Subject: alert Server.Producer.Busy from proxy p1";
  EXPECT_TRUE(kavo::test::eventually(
      [&] {
        auto kinds = mails_by_kind(daemon_->mail());
        return kinds.count(strangers_kind) && kinds.count(busy_kind);
      },
      std::chrono::seconds(20)));
  // More mails now would be a second of a kind within its minute, unless
  // the minute is over.
  ASSERT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(55))
      << "the alerts took too long to make";
  auto kinds = mails_by_kind(daemon_->mail());
  EXPECT_EQ(kinds[strangers_kind].size(), 1u);
  EXPECT_EQ(kinds[busy_kind].size(), 1u);

  // Stopped first: the held messages then end without alerts of their own.
  EXPECT_EQ(daemon_->stop(), 0);
  streams.clear();
  std::string log = daemon_->stderr_text();
  EXPECT_EQ(count_of(log, "me: p1; message: RP: Could not read request"),
            static_cast<size_t>(kStrangers));
  EXPECT_EQ(count_of(log,
                     "me: p1; other party: c1; message: Too many "
                     "unverified requests in progress"),
            static_cast<size_t>(kRefused));
  kinds = mails_by_kind(daemon_->mail());
  ASSERT_EQ(kinds[strangers_kind].size(), 2u);
  EXPECT_NE(kinds[strangers_kind][1].find(std::to_string(kStrangers - 2) +
                                          " more like this"),
            std::string::npos)
      << kinds[strangers_kind][1];
  ASSERT_EQ(kinds[busy_kind].size(), 2u);
  EXPECT_NE(kinds[busy_kind][1].find(std::to_string(kRefused - 2) +
                                     " more like this"),
            std::string::npos)
      << kinds[busy_kind][1];

  // Monitoring: the same two alerts of each kind.
  std::map<std::string, int> alerts;
  while (auto m = monitor.next_message(1000)) {
    if (m->type != MSG_Alert || m->strings.empty()) continue;
    ++alerts[m->strings[0].second];
  }
  EXPECT_EQ(alerts["Server.Producer.Busy"], 2);
  EXPECT_EQ(alerts["Server.Producer.CannotReceive"], 2);
}

// A mail agent that takes its time holds no request thread: a stranger
// that fails its handshake is let go at once, not after the mail.
TEST_F(ServgateDaemon, StrangerIsLetGoWithoutWaitingForTheMailAgent) {
  constexpr int kAgentSeconds = 20;
  daemon_->mail().set_delay(kAgentSeconds);
  start();
  auto begin = std::chrono::steady_clock::now();
  fail_handshake(*daemon_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin,
            std::chrono::seconds(kAgentSeconds / 2));
  EXPECT_TRUE(kavo::test::eventually(
      [&] {
        return mails_by_kind(daemon_->mail())[kStrangersMail].size() == 1;
      },
      std::chrono::seconds(20)));
}

// Streams that find no room in the budget are refused at once and end in
// bounded time whatever their consumers do: those that go on sending at
// 20 KB/s, looking for an answer between pieces as askgate does, read
// their fault and leave; those that trickle a byte every 10 s and never
// look are let go by servgate within the floor's window (p1's consumer
// time-out, 10 s here) and the linger's bound, their fault waiting to be
// read.  The room is held by the same organisation's messages to p2.
TEST_F(ServgateDaemon, RefusedStreamsGetTheirFaultAndEndInBoundedTime) {
  daemon_->add_producer("p2");
  // The holders wait on p2 for as long as the test runs.
  daemon_->tree().set("p2", "consumer_timeout", "300");
  constexpr int kTimeout = 10;  // p1's consumer time-out
  daemon_->tree().set("p1", "consumer_timeout", std::to_string(kTimeout));
  start();
  auto brim =
      std::make_unique<BudgetAtTheBrim>(*daemon_, daemon_->other_cert("c2"));
  ASSERT_TRUE(brim->full());
  Query q;
  q.consumer = "c2";
  q.extra_body = kavo::test::servgate::padding(6 * kMiB);
  struct Row {
    const char *what;
    int count;
    bool looks;     // looks for an answer between pieces and then leaves
    size_t bytes;   // a piece
    int period_ms;  // between pieces
  } rows[] = {
      {"sending at 20 KB/s", 10, true, 2000, 100},
      {"a byte every 10 s, never looking", 4, false, 1, 10000},
  };
  // Refused after the budget's wait (the SOAP part may sit in the socket
  // buffers meanwhile), let go within the linger's bound, and noticed by
  // the second write after that (a byte every 10 s); room for a loaded
  // machine.
  const auto bound =
      std::chrono::seconds(kTimeout + SG_LINGER_SECONDS + 2 * 10 + 20);
  std::vector<std::string> results;
  std::vector<std::thread> consumers;
  std::mutex results_mutex;
  for (const Row &row : rows) {
    for (int i = 0; i < row.count; ++i) {
      consumers.emplace_back([&, row] {
        Streamer st(*daemon_, daemon_->other_cert("c2"), q, "", true);
        std::string result = "could not open";
        if (st.ok()) {
          auto begin = std::chrono::steady_clock::now();
          result = "never ended";
          while (std::chrono::steady_clock::now() - begin < bound) {
            // One that never looks learns of the end from a write that
            // fails; the fault it was sent waits on its socket.
            bool ended = row.looks ? st.answered() : !st.send_raw(row.bytes);
            if (ended) {
              std::vector<std::string> f = st.fault();
              result = f.size() == 4 ? f[0] + " " + f[1] : "no fault";
              break;
            }
            if (row.looks) st.send_raw(row.bytes);
            for (int w = 0; w < 10 && !(row.looks && st.answered()); ++w)
              std::this_thread::sleep_for(
                  std::chrono::milliseconds(row.period_ms / 10));
          }
        }
        std::lock_guard<std::mutex> lock(results_mutex);
        results.push_back(std::string(row.what) + ": " + result);
      });
    }
  }
  for (auto &t : consumers) t.join();
  brim.reset();
  for (const std::string &r : results)
    EXPECT_NE(r.find(": Server.Producer.Busy Too many unverified requests"),
              std::string::npos)
        << r;
}

// Options the daemon does not know, or a bad number, print the usage text
// and end with status 1 at once.
TEST_F(ServgateDaemon, CommandLineTable) {
  std::vector<std::vector<std::string>> bad = {
      {"-s", "5x"}, {"-s", ""}, {"-x"}, {"-e", "extra"}};
  for (const auto &args : bad) {
    std::vector<std::string> argv = {SERVGATE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [status, out] = kavo::test::servgate::run_command(argv);
    EXPECT_EQ(status, 1) << ::testing::PrintToString(args);
  }
}

// A socket that holds servgate's port, so that its start-up fails.
kavo::Fd hold_servgate_port() {
  kavo::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(5555);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd.get(), 1), 0);
  return fd;
}

// An "-s" value that is negative as a signed 32-bit number counts as not
// given: the daemon starts, and with "-e" ends a failed start at once.
TEST_F(ServgateDaemon, SleepNegativeAsThirtyTwoBitsIsNotGiven) {
  kavo::Fd port = hold_servgate_port();
  daemon_->start({"-s", "3000000000"});
  EXPECT_EQ(daemon_->stop(0, 20), 1);
  std::string text = daemon_->stderr_text();
  EXPECT_EQ(text.find("Usage:"), std::string::npos) << text;
  EXPECT_NE(text.find("Abnormal termination"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sleeping for"), std::string::npos) << text;
}

// A failed bind ends the start-up with its error; nothing listens
// anywhere else.
TEST_F(ServgateDaemon, PortInUseEndsStartUp) {
  kavo::Fd port = hold_servgate_port();
  daemon_->start();
  EXPECT_EQ(daemon_->stop(0, 20), 1);
  EXPECT_NE(daemon_->stderr_text().find("CA: Failed to bind to socket"),
            std::string::npos);
}

}  // namespace
