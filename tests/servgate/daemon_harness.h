// servgate as a process with real peers, for the daemon's tests: inside
// private namespaces, a configuration tree with the producer "p1" (and
// the others a test adds), the test directory on nsd, chaind for the
// secure log, the scripted adapter (sg_adapter.py), a datagram recorder
// on the monitoring socket, the stand-in mail agent and a "/proc/stat" that
// shows the CPU idle (FakeCpuStat); and a consumer built on the proxy
// library (preamble, TLS with a client certificate, CHI, signed requests).
#ifndef KAVO_TESTS_SERVGATE_DAEMON_HARNESS_H
#define KAVO_TESTS_SERVGATE_DAEMON_HARNESS_H

#include <openssl/x509.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "proxylib/transport/chi-proto.h"
#include "proxylib/transport/ssl_utils.h"
#include "tests/servgate/producer_tree.h"
#include "tests/support/chaind.h"
#include "tests/support/directory.h"
#include "tests/support/fake_sendmail.h"

namespace kavo::test::servgate {

// One CHI message of an answer.
struct Message {
  unsigned code = 0;
  std::string data;
};

// What a consumer saw: the preamble's answer byte (-1: none) and the
// messages of the answer until the connection ended.
struct Answer {
  int preamble = -1;
  bool resumed = false;  // the TLS session was resumed
  std::vector<Message> messages;
  // The four texts of the first code-2 message, or empty.
  std::vector<std::string> fault() const;
  // The code of the first message, or -1.
  int first_code() const;
};

// A SOAP request of the newer dialect.
struct Query {
  std::string consumer = "c1";
  std::string producer = "p1";
  std::string service = "p1.echo";
  std::string extra_header;  // inserted into the header as it is
  std::string extra_body;    // inserted into the request as it is
  std::string user_id = "EE30101010007";
  std::string id = "q-1";
  std::string xml() const;
};

// Writes one message as a slow consumer does: its code, then after pause
// its body and end.  False when a write fails.
bool write_in_pieces(CHI *chi, unsigned code, const std::string &data,
                     std::chrono::milliseconds pause);

// Request elements of about size bytes in all, for large queries.
std::string padding(size_t size);

// Runs argv to its end: exit status and standard output.
std::pair<int, std::string> run_command(const std::vector<std::string> &args);

class Daemon {
 public:
  // Everything but servgate itself; p1 is configured with its adapter.
  // Resolvers keep the directory's answers for directory_ttl seconds.
  explicit Daemon(int directory_ttl = 60);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  ProducerTree &tree() { return *tree_; }
  // Configures another producer, which the directory lists as valid.
  // Before start.
  void add_producer(const std::string &name);
  const std::string &top() const { return top_; }
  // Test files (certificates) live here.
  const std::string &dir() const { return dir_.path(); }

  // Starts servgate and waits until it accepts; false when it ended.
  bool start(const std::vector<std::string> &extra = {});
  // Sends sig and waits (at most timeout seconds) for the exit status;
  // -1 when it did not end.
  int stop(int sig = SIGTERM, int timeout = 30);
  bool running();
  pid_t pid() const { return pid_; }
  std::string stderr_text() const;

  // The consumer "c1"'s TLS certificate and signing key (one key for all).
  X509 *consumer_cert() const { return consumer_.get(); }
  X509 *other_cert(const std::string &name);  // another organisation's
  // A certificate naming c1 that no CA of the daemon issued.
  X509 *foreign_cert();
  X509 *producer_cert(const std::string &name);
  EVP_PKEY *key() const;

  // Raw connection: the preamble with name; the answer byte or -1.  The
  // socket is returned open in *fd when it is not null.
  int preamble(const std::string &name, int *fd = nullptr);
  // A whole exchange as consumer with the TLS certificate cert: preamble,
  // TLS, then send(chi) writes the consumer's turn; the answer is read to
  // the end of the connection.  With session, the session it holds is
  // offered for resumption and the connection's session is kept there.
  Answer exchange(const std::string &producer, X509 *cert,
                  const std::function<bool(CHI *)> &send,
                  kavo::SslSessionPtr *session = nullptr);
  // A connection as consumer with the TLS certificate cert, from the local
  // address from (empty: any), whose preamble was accepted; the TLS
  // handshake runs with its first read or write (resuming session when
  // one is given).  Null when the connection or the preamble failed.
  kavo::Ptr<CHI, CHI_free> open_link(const std::string &producer, X509 *cert,
                                     const std::string &from = "",
                                     SSL_SESSION *session = nullptr);
  // The messages of an answer, read until the connection ends.
  static std::vector<Message> read_answer(CHI *chi);
  // Consumers of this harness take this long to check the daemon's
  // certificate (the directory look-up of a consumer whose resolver had to
  // ask again): their second handshake flight comes that much later.
  // Set it only while no consumer of the harness runs.
  void set_server_check_pause(int seconds) { server_check_pause_ = seconds; }

  // A signed query (code 0 and, in version 3, code 10 with headers).
  Answer ask(const Query &q, X509 *cert = nullptr,
             const std::string &packed_headers = "",
             kavo::SslSessionPtr *session = nullptr);

  // The directory marks only the certificates of these names valid from
  // now on (the names of the certificates it serves: "c1", "p1", "c2",
  // "C3", "org.c1", "c1-foreign", "c1-unsure"); returns once what the
  // resolvers cached has expired.  "c1-unsure" has a validity record that
  // says neither yes nor no: the directory cannot vouch for it.
  void set_valid(const std::vector<std::string> &names);
  // The certificate whose validity the directory cannot tell.
  X509 *unsure_cert() { return other_cert("c1-unsure"); }

  // The signed message DER of xml, signed with the shared key and cert.
  static std::string sign(const std::string &xml, X509 *cert);
  // 1 when the DER is a signed message that verifies with cert.
  static int verify(const std::string &der, X509 *cert);
  // The SOAP text in a signed message's body.
  static std::string body_of(const std::string &der);

  // The requests the adapter received (its JSON log lines).
  std::vector<std::string> adapter_log() const;
  // Runs the chain verifier on chaind's log: its exit status and output.
  std::pair<int, std::string> verify_chain() const;
  // Number of record lines in chaind's current log file.
  int log_records() const;

  int adapter_port() const { return adapter_port_; }
  // The mail agent's runs: alert mails to p1's contacts ("ops@p1.test")
  // and c1's ("ops@c1.test"), which the directory lists.
  FakeSendmail &mail() { return mail_; }

 private:
  void write_directory();
  std::string directory_description(const std::vector<std::string> &valid);
  void start_chaind();
  void start_adapter();

  TempDir dir_;
  FakeSendmail mail_;
  std::unique_ptr<ProducerTree> tree_;
  std::string top_;
  int directory_ttl_;
  int server_check_pause_ = 0;
  VerifyHook server_check_;
  std::unique_ptr<DirectoryServer> directory_;
  CertPtr consumer_;
  std::vector<std::pair<std::string, CertPtr>> others_;
  std::vector<std::string> extra_producers_;
  Chaind chaind_;
  LifelineChild adapter_;
  int adapter_port_ = 8081;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace kavo::test::servgate

#endif
