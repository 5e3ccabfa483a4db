// What askgate needs around it, made for one test inside private
// namespaces: a consumer installation (top directory, configuration tree,
// keys and certificates from a test CA, master password in its slot),
// chaind for the secure query log, the directory on nsd, and producer
// security servers played by producer_peer.py on port 5555 of loopback
// addresses.  askgate itself runs as a CGI program, directly or under
// lighttpd.
#ifndef KAVO_TESTS_ASKGATE_ASKGATE_WORLD_H
#define KAVO_TESTS_ASKGATE_ASKGATE_WORLD_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/proxylib/transport/tls_pki.h"
#include "tests/support/chaind.h"
#include "tests/support/directory.h"
#include "tests/support/lighttpd.h"
#include "tests/support/testsupport.h"

namespace kavo::test::askgate {

constexpr char kConsumer[] = "cons1";
constexpr char kProducer[] = "prod1";
constexpr char kPassword[] = "master-secret";

// SOAP texts of both dialects.
struct Query {
  bool legacy = false;
  std::string consumer = kConsumer;
  std::string producer = kProducer;
  std::string service;  // default: producer + ".lookup.v1"
  std::string id = "q-1";
  std::string extra_header;
  std::string body;  // default: the lookup body
};
std::string request_xml(const Query &q);
// The producer's answer to request_xml(q).
std::string response_xml(const Query &q);

struct CgiResult {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};
// Splits a CGI answer at its empty line.
void parse_cgi(CgiResult &r);

// One producer peer (producer_peer.py).
struct PeerAnswer {
  std::vector<std::pair<unsigned, std::string>> messages;  // code, bytes
  bool early = false;
  bool cut = false;  // closed once the version is agreed
  // With early: seconds the rest of the turn is read and dropped after the
  // answer before the connection is closed under the client's writes (a
  // refusal in the middle of a stream); negative: the turn is read to its
  // end.
  double linger = -1;
};
struct PeerOptions {
  std::vector<std::string> addresses = {"127.0.0.2"};
  int version = 3;
  int preamble = 0;
  std::vector<PeerAnswer> answers;
  bool discard = false;  // record body sizes only (large transfers)
};

class World {
 public:
  World();
  ~World();

  const TempTopDir &top() const { return top_; }
  const std::string &dir() const { return dir_.path(); }

  // Consumer settings in the tree.
  void set_peertype(const std::string &peertype);  // "" removes it
  void allow_client_cert(X509 *cert);
  void write_int(const std::string &key, long value);

  // The directory, with the producer at these addresses (call once) and
  // these signing certificates published (and valid) for it.  Resolvers
  // keep its answers for a second.
  void start_directory(const std::vector<std::string> &producer_addresses,
                       const std::vector<X509 *> &producer_sign_certs = {});
  // The directory stops listing the producer's certificate as valid; returns
  // once what resolvers cached has expired.
  void revoke_producer();
  // The directory's record for the producer's certificate becomes one the
  // directory client cannot read (no verdict either way); returns as
  // revoke_producer does.  The name asked, in upper case, is returned.
  std::string unsettle_producer();
  void start_chaind();
  void start_peer(const PeerOptions &options);
  void stop_peer();
  // The connections the peer served, one JSON object per line.
  std::vector<std::string> peer_records() const;

  // The signed answer a producer sends for q (bad_signature spoils it).
  std::string signed_answer(const std::string &xml, bool bad_signature = false);

  // askgate as the web server would run it.
  CgiResult run(const std::string &body,
                const std::map<std::string, std::string> &env = {},
                const std::vector<std::string> &args = {});
  std::map<std::string, std::string> cgi_env(
      const std::string &content_type = "text/xml") const;

  // lighttpd running askgate as a CGI at /askgate on three ports: plain
  // HTTP, HTTPS, and HTTPS asking for a client certificate (exported to the
  // CGI, not enforced).  LOCAL is set for clients from 127.0.0.1 only.
  enum class Port { kHttp, kHttps, kHttpsClientCert };
  void start_web_server();
  // Another CGI program the web server runs at /<name> (call before
  // start_web_server), and the port of a server socket.
  void add_cgi(const std::string &name, const std::string &program) {
    cgis_.emplace_back(name, program);
  }
  int web_port(Port port) const { return ports_[static_cast<int>(port)]; }
  // Posts through cgi_client.py from source (not 127.0.0.1: no LOCAL);
  // status is the HTTP status.  cert and key: PEM files of the client.
  CgiResult post(Port port, const std::string &body,
                 const std::string &content_type = "text/xml",
                 const std::string &source = "127.0.0.5",
                 const std::string &cert = "", const std::string &key = "");

  // A real SOAP stack ("zeep" or "suds") posting its lookup to askgate
  // under the web server; what soap_clients.py printed.
  std::string soap_client(const std::string &stack);

  // Records in the consumer's query log.
  int log_records() const;

  X509 *consumer_cert() const { return consumer_cert_.get(); }
  X509 *producer_cert() const { return producer_cert_.get(); }
  std::string file(const std::string &name) const { return dir_.file(name); }

 private:
  void write_tree();
  TempDir dir_;
  TempTopDir top_;
  CertPtr consumer_cert_, producer_cert_;
  std::string directory_description(const std::string &valid,
                                    const std::string &records = "[]") const;
  std::unique_ptr<DirectoryServer> directory_;
  std::vector<std::string> producer_addresses_;
  std::vector<std::string> producer_sign_files_;
  LifelineChild peer_;
  Chaind chaind_;
  Lighttpd web_;
  int ports_[3] = {0, 0, 0};
  std::vector<std::pair<std::string, std::string>> cgis_;
};

std::string askgate_path();

}  // namespace kavo::test::askgate

#endif
