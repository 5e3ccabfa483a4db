/*
 * Runs a servgate daemon for tests together with what it needs around it, and plays the consumer
 * against it. The constructor fills the producer tree and the certificate directory first, then
 * starts the log daemon and the Python adapter; start() launches servgate itself and waits for its
 * port. A consumer connects, sends a fixed-size preamble naming the producer, and only after a
 * zero answer lays TLS and CHI over the same socket, sends its messages and reads until the
 * connection gives no more. The daemon's process state is shared by start(), running(), stop() and
 * the destructor, which must agree on who has reaped the child.
 */
#include "tests/servgate/daemon_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ktree.h"
#include "core/platform.h"
#include "proxylib/security/securelog.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/transport/bio_dlsocket.h"
#include "proxylib/transport/ssl_utils.h"
#include "tests/support/fake_cpu_stat.h"
#include "tests/support/run_capture.h"
#include "tests/support/sysv_cleanup.h"

namespace kavo::test::servgate {

namespace {

using namespace std::chrono_literals;

// How long the daemon and its peers get to reach an expected state.
template <class F>
bool eventually(F cond) {
  return kavo::test::eventually(cond, 20s);
}

int connect_local(int port, const std::string &from = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    // The port stays zero, so the kernel picks a free one at bind.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Without this a small write could be held back until earlier bytes are acknowledged, which
  // would distort the pauses that tests put between pieces.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // These limits bound the blocking preamble exchange, so a silent daemon fails a test after 30
  // seconds instead of hanging it.
  timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The pointers borrow the strings of args, which outlive the call, and the null entry ends the
// list as exec requires. The caller keeps err_fd and closes its own copy.
pid_t spawn(const std::vector<std::string> &args, int err_fd) {
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  UTIL_CHILD_FDS fds = {-1, -1, err_fd};
  return UTIL_spawn(argv.data(), nullptr, &fds);
}

// Exit status and output (with standard error unless said otherwise).
std::pair<int, std::string> run_capture(const std::vector<std::string> &args,
                                        bool with_stderr = true) {
  kavo::test::ProgramRun run =
      kavo::test::run_capture(args, 60,
                              with_stderr ? kavo::test::Stderr::kWithOutput
                                          : kavo::test::Stderr::kApart);
  return {run.status, run.out};
}

// The verify hook of the test consumer: after the directory's validity
// check it only takes the time it is given (an int of seconds).
int pause_then_accept(X509 *, void *seconds) {
  // The value is read at each call, so a change to the int behind the pointer applies from the
  // next handshake on.
  int pause = *static_cast<const int *>(seconds);
  if (pause > 0) std::this_thread::sleep_for(std::chrono::seconds(pause));
  return X509_V_OK;
}

}  // namespace

// Sends one message as code, pause, body and end, and stops with false at the first step that
// fails. The pause leaves the message begun but without its body for a chosen time. Empty data
// writes no chunk, only the end.
bool write_in_pieces(CHI *chi, unsigned code, const std::string &data,
                     std::chrono::milliseconds pause) {
  if (CHI_writeCode(chi, code) < 0) return false;
  std::this_thread::sleep_for(pause);
  return (data.empty() ||
          CHI_writeChunk(chi, data.data(), static_cast<long>(data.size())) >=
              0) &&
         CHI_writeFinish(chi) >= 0;
}

// Standard error is kept apart here, so the returned text can be compared with what the program
// prints as its result.
std::pair<int, std::string> run_command(const std::vector<std::string> &args) {
  return run_capture(args, false);
}

// Splits the first error-strings message at its NUL bytes. The rest after the last NUL is added
// too, even when empty: "a\0b" gives two parts, and "a\0" gives "a" and an empty string. An empty
// vector means that no such message came.
std::vector<std::string> Answer::fault() const {
  for (const Message &m : messages) {
    if (m.code != CHI_CODE_ERROR_STRINGS) continue;
    std::vector<std::string> parts;
    std::string current;
    for (char c : m.data) {
      if (c == '\0') {
        parts.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    parts.push_back(current);
    return parts;
  }
  return {};
}

// The code is cast to int so that -1 can stand for an answer without messages.
int Answer::first_code() const {
  return messages.empty() ? -1 : static_cast<int>(messages.front().code);
}

// The fields go in as they are, without escaping. That lets extra_header and extra_body carry
// whole elements, but the other fields must hold no markup characters.
std::string Query::xml() const {
  const std::string ns = SOAP_NS_TVN_1;
  // The body element names the method: the service without its producer
  // and version parts.
  std::string method = service.substr(service.find('.') + 1);
  // For "p1.echo.v2" the line above leaves "echo.v2" and this one "echo". A service without a dot
  // stays whole, because npos + 1 wraps to 0.
  method = method.substr(0, method.find('.'));
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" SOAP_NS_ENVELOPE
         "\" xmlns:tvn=\"" +
         ns + "\"><SOAP-ENV:Header><tvn:consumer>" + consumer +
         "</tvn:consumer><tvn:producer>" + producer +
         "</tvn:producer><tvn:userId>" + user_id + "</tvn:userId><tvn:id>" +
         id + "</tvn:id><tvn:service>" + service + "</tvn:service>" +
         extra_header +
         "</SOAP-ENV:Header><SOAP-ENV:Body>"
         "<ns1:" +
         method +
         " xmlns:ns1=\"http://demo.example.org/producer\">"
         "<request><code>42</code>" +
         extra_body + "</request></ns1:" + method +
         ">"
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string padding(size_t size) {
  // Many short elements: no text node comes near the parser's limit.
  const std::string one = "<pad>" + std::string(1000, 'x') + "</pad>";
  std::string out;
  // Only whole elements of 1011 bytes are added, so the result may pass size by less than one
  // element, which the reserve allows for: a size of 2000 gives 2022 bytes, and 0 gives an empty
  // string.
  out.reserve(size + one.size());
  while (out.size() < size) out += one;
  return out;
}

Daemon::Daemon(int directory_ttl)
    : directory_ttl_(directory_ttl),
      // Set once: consumers on several threads share it.
      server_check_{pause_then_accept, &server_check_pause_} {
  enter_private_namespaces();
  EXPECT_TRUE(mail_.install());
  // servgate admits connections only while "/proc/stat" shows idle CPU:
  // the machine's load is not what these tests measure.
  EXPECT_TRUE(FakeCpuStat::install());
  // The XML parser's globals are made once, before client threads parse.
  xmlInitParser();
  // A daemon that goes away under a writing consumer is an answer to
  // check, not the end of the test.
  signal(SIGPIPE, SIG_IGN);
  tree_ = std::make_unique<ProducerTree>();
  std::string root = tree_->root();
  // The suffix is cut off by its length, so this relies on the root ending in it. What remains is
  // the directory under which the logs and the daemons' standard error files are kept.
  top_ = root.substr(0, root.size() - std::string(KTREE_ROOT_SUFFIX).size());
  for (const char *d : {"var/log", "var/run", "etc"})
    EXPECT_EQ(system(("mkdir -p " + top_ + "/" + d).c_str()), 0);
  tree_->add_producer("p1", "p1");
  // start_adapter() hands the same adapter_port_ to the script, so the tree and the adapter agree
  // on the port.
  tree_->set("p1", "peerport", std::to_string(adapter_port_));
  // This list and the query list below differ: p1.manual and p1.unlisted are queries that c1 has
  // no entry for, while p1.getProducerACL is granted to c1 without being a listed query.
  tree_->set("p1", "acl",
             "c1 p1.echo\nc1 p1.fault\nc1 p1.badcode\n"
             "c1 p1.html\nc1 p1.stall\nc1 p1.multipart\n"
             "c1 p1.cut\nc1 p1.headers\nc1 p1.getProducerACL\n");
  tree_->set("p1", "query_list",
             "p1.echo\np1.fault\np1.badcode\np1.html\np1.stall\n"
             "p1.multipart\np1.cut\np1.headers\np1.manual\np1.unlisted\n");
  // The master password slot (and the adapter client identity).
  tree_->https_identity();
  // Must come before write_directory(), which saves this certificate as c1.pem; p1 must be in the
  // tree by then as well, since its certificate is read from there.
  consumer_ = TestPki::get().issue("c1");
  write_directory();
  start_chaind();
  start_adapter();
}

Daemon::~Daemon() {
  // When exited_ is set, running() has already reaped the child and its pid may belong to another
  // process, so no signal may be sent.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int status;
    UTIL_waitChild(pid_, 10, &status);
  }
  adapter_.stop();
  chaind_.stop();
  // A System V semaphore outlives the processes that used it, so it is removed by hand, after the
  // daemons have been stopped.
  remove_semaphore(top_ + "/var/log", SLOG_ROTATE_LOCK_PROJECT);
}

// Reads the certificate from the tree once and keeps it. The "producer:" prefix separates it from
// a certificate that other_cert() keeps under the same name in others_. The caller borrows the
// pointer, which stays valid as others_ grows because only the owning pointers move.
X509 *Daemon::producer_cert(const std::string &name) {
  kavo::KTreePtr t(KTREE_new(tree_->root().c_str()));
  for (auto &o : others_)
    if (o.first == "producer:" + name) return o.second.get();
  others_.emplace_back("producer:" + name,
                       CertPtr(readOrgCert(t.get(), name.c_str(), 0, 0, 0)));
  return others_.back().second.get();
}

// Issues a certificate at the first request and returns the same one later, so what a consumer
// presents matches the file saved in the directory.
X509 *Daemon::other_cert(const std::string &name) {
  for (auto &o : others_)
    if (o.first == name) return o.second.get();
  others_.emplace_back(name, TestPki::get().issue(name));
  return others_.back().second.get();
}

X509 *Daemon::foreign_cert() {
  for (auto &o : others_)
    if (o.first == "foreign") return o.second.get();
  // Names c1 but comes from no CA of the daemon.
  pki::CertSpec spec;
  spec.subject = {pki::common_name("c1")};
  // This is the key that key() returns, so the certificate can be used for links and signatures
  // like the others.
  spec.key = TestPki::get().org_key();
  spec.raw_dns_names = {"c1"};
  others_.emplace_back("foreign", pki::make_cert(spec));
  return others_.back().second.get();
}

// The link and signing methods pair this one key with whatever certificate they are given, so that
// certificate must hold its public half.
EVP_PKEY *Daemon::key() const { return TestPki::get().org_key(); }

void Daemon::write_directory() {
  auto save = [this](const std::string &name, X509 *cert) {
    write_file(dir_.file(name + ".pem"), pem_of(cert));
  };
  save("c1", consumer_.get());
  save("p1", producer_cert("p1"));
  save("c2", other_cert("c2"));
  save("C3", other_cert("C3"));
  save("org.c1", other_cert("org.c1"));
  save("c1-revoked", other_cert("c1-revoked"));
  save("c1-foreign", foreign_cert());
  save("c1-unsure", unsure_cert());
  save("ca", TestPki::get().ca());
  // The files are written before the description that names them. c1-revoked and c1-unsure are
  // saved but not listed as valid; the latter gets a TXT record of its own instead.
  directory_ = std::make_unique<DirectoryServer>(
      dir_.path(),
      directory_description({"c1", "p1", "c2", "C3", "org.c1", "c1-foreign"}));
}

// Builds the directory's JSON with the given names as its valid list. Producers from
// add_producer() are appended to each list, so callers need not repeat them.
std::string Daemon::directory_description(
    const std::vector<std::string> &valid) {
  std::string listed;
  std::vector<std::string> all = valid;
  all.insert(all.end(), extra_producers_.begin(), extra_producers_.end());
  for (const std::string &name : all)
    listed += (listed.empty() ? "\"" : ", \"") + name + ".pem\"";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509_digest(unsure_cert(), EVP_sha1(), md, &md_len);
  std::string unsure;
  static const char kHex[] = "0123456789ABCDEF";
  // Each byte becomes two upper-case digits, high half first: 0x3F gives "3F". The 20 bytes of
  // SHA-1 thus make a 40-digit record name.
  for (unsigned int i = 0; i < md_len; ++i) {
    unsure += kHex[md[i] >> 4];
    unsure += kHex[md[i] & 15];
  }
  return R"({"zone": "dir.test", "ttl": )" + std::to_string(directory_ttl_) +
         R"(, "valid": [)" + listed + R"(],
          "records": [[")" +
         unsure + R"(.certs", "TXT", "Valid"]],
          "ca": ["ca.pem"],
          "consumers": {"c1": {"addresses": ["127.0.0.1"],
                               "contacts": ["ops@c1.test"],
                               "certs": ["c1.pem"],
                               "sign_certs": ["c1.pem", "c2.pem",
                                              "c1-revoked.pem",
                                              "c1-foreign.pem"]},
                        "c2": {"addresses": ["127.0.0.2"],
                               "certs": ["c2.pem"]}},
          "producers": {"p1": {"addresses": ["127.0.0.1"],
                               "contacts": ["ops@p1.test"],
                               "certs": ["p1.pem"]}}})";
}

// The tree entry comes first because producer_cert() reads from it, and the file is in place
// before the new description names it.
void Daemon::add_producer(const std::string &name) {
  tree_->add_producer(name, name);
  write_file(dir_.file(name + ".pem"), pem_of(producer_cert(name)));
  extra_producers_.push_back(name);
  // This puts the default valid list back, so names changed by an earlier set_valid() do not stay
  // changed.
  directory_->replace(
      directory_description({"c1", "p1", "c2", "C3", "org.c1", "c1-foreign"}));
}

// The names replace the previous list rather than add to it, so one left out is no longer listed
// as valid. With a directory_ttl_ of 2 the call blocks for 3.1 seconds.
void Daemon::set_valid(const std::vector<std::string> &names) {
  directory_->replace(directory_description(names));
  // Kept answers (the resolvers' and servgate's) live one TTL; a moment
  // more for the clocks' grain.
  std::this_thread::sleep_for(std::chrono::seconds(directory_ttl_) +
                              std::chrono::milliseconds(1100));
}

// The settings are written before the daemon is started at the end. A failing ASSERT leaves only
// this function: the constructor goes on, with the test marked as failed.
void Daemon::start_chaind() {
  kavo::KTreePtr t(KTREE_new(tree_->root().c_str()));
  ASSERT_TRUE(KTREE_writeInt(t.get(), "proxy/logging/sendhash_period", 3600));
  ASSERT_TRUE(KTREE_writeInt(t.get(), "proxy/logging/max_filesize", 20000000));
  ASSERT_TRUE(KTREE_writeInt(t.get(), "proxy/logging/sync_period", 1));
  ASSERT_TRUE(KTREE_writeInt(t.get(), "proxy/logging/hubrecorder_port", 9));
  ASSERT_TRUE(KTREE_writeInt(t.get(), "proxy/logging/autohttp", 0));
  // 16 << 20 is 16777216, which stays below the max_filesize of 20000000 set above.
  ASSERT_TRUE(
      KTREE_writeInt(t.get(), "proxy/logging/max_message_size", 16 << 20));
  ASSERT_TRUE(KTREE_createBranch(t.get(), "proxy/dns"));
  // The stack is left empty, so the key is written without any server.
  STACK_OF(KTREE_IP) *list = sk_KTREE_IP_new_null();
  ASSERT_TRUE(KTREE_writeIPList(t.get(), "proxy/dns/server", list));
  KTREE_freeIPList(list);
  ASSERT_TRUE(chaind_.start(CHAIND_PATH, top_, top_ + "/chaind.stderr"))
      << chaind_.failure();
}

void Daemon::start_adapter() {
  std::string script = source_dir() + "/tests/servgate/sg_adapter.py";
  std::string port = std::to_string(adapter_port_);
  // adapter_log() reads this same path.
  std::string log = top_ + "/adapter.log";
  const char *argv[] = {"/usr/bin/python3", script.c_str(), port.c_str(),
                        log.c_str(), nullptr};
  adapter_ = start_with_lifeline(argv, 20000);
}

// Can be called again after stop(); standard error is opened for appending, so stderr_text() then
// holds the output of all runs.
bool Daemon::start(const std::vector<std::string> &extra) {
  std::vector<std::string> args = {SERVGATE_PATH, "-e"};
  args.insert(args.end(), extra.begin(), extra.end());
  int err = open((top_ + "/servgate.stderr").c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  exited_ = false;
  pid_ = spawn(args, err);
  // The child has its own copy of the descriptor, so the parent's is closed whether or not the
  // spawn worked.
  close(err);
  if (pid_ < 0) return false;
  // The wait ends when the port accepts a connection, or early when the daemon has died. The
  // running() after it tells the two apart. The probe closes its connection without sending a
  // preamble.
  return eventually([&] {
           if (!running()) return true;
           int fd = connect_local(5555);
           if (fd < 0) return false;
           close(fd);
           return true;
         }) &&
         running();
}

bool Daemon::running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // This call also reaps an ended child, and its status can be fetched only once, so it is saved
  // for a later stop().
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exited_ = true;
  status_ = status;
  return false;
}

// Returns the exit status, or 128 plus the signal number, so a daemon killed by SIGKILL (9) gives
// 137. A sig of 0 sends nothing and only waits. The result is -1 when there is no daemon or the
// wait does not succeed.
int Daemon::stop(int sig, int timeout) {
  if (pid_ <= 0) return -1;
  int status = status_;
  // If running() has already reaped the child, the saved status is used, as a second wait would
  // find no child.
  if (!exited_) {
    if (sig) kill(pid_, sig);
    if (!UTIL_waitChild(pid_, timeout, &status)) {
      pid_ = -1;
      return -1;
    }
  }
  pid_ = -1;
  exited_ = false;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Daemon::stderr_text() const {
  return read_file(top_ + "/servgate.stderr");
}

// Returns the daemon's answer byte, or -1 when none came. With fd_out the caller owns the socket
// even after a refusal or a failed read. A failed connect or write leaves fd_out untouched, so
// callers should set it to -1 beforehand.
int Daemon::preamble(const std::string &name, int *fd_out) {
  int fd = connect_local(5555);
  if (fd < 0) return -1;
  std::string padded = name;
  // The preamble is exactly 100 bytes: "p1" is followed by 98 zero bytes, and a longer name is
  // cut.
  padded.resize(100, '\0');
  if (write(fd, padded.data(), padded.size()) != 100) {
    close(fd);
    return -1;
  }
  unsigned char answer = 0;
  int result = read(fd, &answer, 1) == 1 ? answer : -1;
  if (fd_out) {
    *fd_out = fd;
  } else {
    close(fd);
  }
  return result;
}

namespace {

// The TLS and CHI layers of a consumer over a connected socket (taken over
// in every case); null when they cannot be made.
kavo::Ptr<CHI, CHI_free> consumer_link(int fd, X509 *cert, EVP_PKEY *key,
                                       VerifyHook *hook, SSL_SESSION *session) {
  SslCtxPtr ctx(UTIL_createClientSSL(cert, key, 0));
  if (!ctx) {
    close(fd);
    return nullptr;
  }
  // The connection keeps its own reference to the context.
  SSL_CTX_set_app_data(ctx.get(), hook);
  // From here on the socket timeouts of connect_local() no longer apply, and the limits set on the
  // dlsocket BIO below take their place.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // BIO_CLOSE hands the descriptor over: it is closed with the BIO and must not be closed
  // separately any more.
  BIO *socket_bio = BIO_new_socket(fd, BIO_CLOSE);
  BIO *ssl_bio = UTIL_createSSLBIO(ctx.get(), socket_bio, 1);
  SSL *ssl = nullptr;
  BIO_get_ssl(ssl_bio, &ssl);
  // A session can be offered only before the handshake. The SSL takes its own reference, so the
  // caller keeps its session.
  if (session) SSL_set_session(ssl, session);
  BIO *dl = BIO_new(BIO_s_dlsocket());
  BIO_set_dlsocket_deadline(dl, 60);
  BIO_set_dlsocket_timeout(dl, 40);
  BIO_push(dl, ssl_bio);
  return kavo::Ptr<CHI, CHI_free>(CHI_init(dl));
}

SSL *ssl_of(CHI *chi) {
  SSL *ssl = nullptr;
  BIO *tls = BIO_find_type(CHI_peekBio(chi), BIO_TYPE_SSL);
  if (tls) BIO_get_ssl(tls, &ssl);
  return ssl;
}

}  // namespace

// Collects messages until a read fails, so an orderly end and a broken connection look alike. A
// message whose body does not arrive whole is dropped together with its code.
std::vector<Message> Daemon::read_answer(CHI *chi) {
  std::vector<Message> messages;
  for (;;) {
    unsigned int code = 0;
    if (CHI_readCode(chi, &code) < 0) break;
    unsigned char *data = nullptr;
    size_t length = 0;
    if (CHI_readBody(chi, &data, &length) < 0) break;
    // The length is passed along because bodies may hold NUL bytes, at which Answer::fault()
    // splits.
    messages.push_back(
        {code, std::string(reinterpret_cast<char *>(data), length)});
    OPENSSL_free(data);
  }
  return messages;
}

// Makes the link but sends no message, for tests that write at their own pace. Any preamble answer
// other than 0 gives null, with the socket closed.
kavo::Ptr<CHI, CHI_free> Daemon::open_link(const std::string &producer,
                                           X509 *cert, const std::string &from,
                                           SSL_SESSION *session) {
  int fd = connect_local(5555, from);
  if (fd < 0) return nullptr;
  std::string padded = producer;
  padded.resize(100, '\0');
  unsigned char answer = 1;
  if (write(fd, padded.data(), padded.size()) != 100 ||
      read(fd, &answer, 1) != 1 || answer != 0) {
    close(fd);
    return nullptr;
  }
  return consumer_link(fd, cert, key(), &server_check_, session);
}

namespace {

Answer exchange_over(CHI *chi, const std::function<bool(CHI *)> &send,
                     kavo::SslSessionPtr *session) {
  Answer answer;
  answer.preamble = 0;
  // When send reports failure nothing is read, and messages stays empty.
  if (send(chi)) answer.messages = Daemon::read_answer(chi);
  // The session is taken after the answer has been read, because TLS 1.3 delivers its tickets
  // after the handshake, along with later reads.
  SSL *ssl = ssl_of(chi);
  answer.resumed = SSL_session_reused(ssl) == 1;
  // A copy: freeing a connection that the server ended without
  // close_notify marks its own session not resumable.
  if (session) session->reset(SSL_SESSION_dup(SSL_get0_session(ssl)));
  // Reading up to the end can leave errors queued on this thread, which a later check would take
  // for its own.
  ERR_clear_error();
  return answer;
}

}  // namespace

// A refused preamble ends the exchange with only that code filled in. The session works both ways:
// one already held is offered for resumption, and the connection's own then replaces it.
Answer Daemon::exchange(const std::string &producer, X509 *cert,
                        const std::function<bool(CHI *)> &send,
                        kavo::SslSessionPtr *session) {
  Answer answer;
  int fd = -1;
  answer.preamble = preamble(producer, &fd);
  if (answer.preamble != 0) {
    if (fd >= 0) close(fd);
    return answer;
  }
  kavo::Ptr<CHI, CHI_free> chi(
      consumer_link(fd, cert, key(), &server_check_,
                    session && *session ? session->get() : nullptr));
  if (!chi) return answer;
  return exchange_over(chi.get(), send, session);
}

Answer Daemon::ask(const Query &q, X509 *cert,
                   const std::string &packed_headers,
                   kavo::SslSessionPtr *session) {
  // The same certificate serves for the TLS link and the signature.
  if (!cert) cert = consumer_cert();
  std::string der = sign(q.xml(), cert);
  return exchange(
      q.producer, cert,
      [&](CHI *chi) {
        if (CHI_write(chi, CHI_CODE_SIGNED_MESSAGE, der.data(),
                      static_cast<long>(der.size())) < 0)
          return false;
        // The headers message is sent only from protocol version 3 on; an older peer gets the
        // signed message alone.
        if (CHI_getProtocolVersion(chi) >= 3 &&
            CHI_write(chi, CHI_CODE_HTTP_HEADERS, packed_headers.data(),
                      static_cast<long>(packed_headers.size())) < 0)
          return false;
        return true;
      },
      session);
}

// Returns the DER of the signed message, or an empty string when parsing, signing or encoding
// fails.
std::string Daemon::sign(const std::string &xml, X509 *cert) {
  kavo::Ptr<SoapMessage, SOAPM_free> m(
      SOAPM_newFromXml(xml.data(), xml.size()));
  if (!m) return "";
  SigmPtr sm(SIGM_create(m.get(), 1, EVP_sha1()));
  if (!sm || !SIGM_sign(sm.get(), TestPki::get().org_key(), cert, EVP_sha1()))
    return "";
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(sm.get(), &der);
  std::string out(reinterpret_cast<char *>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  return out;
}

// -1 means that the DER could not be read; otherwise the result is that of the signature check.
int Daemon::verify(const std::string &der, X509 *cert) {
  SigmPtr sm(SIGM_readFromDER(
      reinterpret_cast<const unsigned char *>(der.data()), der.size()));
  return sm ? SIGM_verifySignature(sm.get(), cert) : -1;
}

std::string Daemon::body_of(const std::string &der) {
  SigmPtr sm(SIGM_readFromDER(
      reinterpret_cast<const unsigned char *>(der.data()), der.size()));
  if (!sm) return "";
  kavo::Ptr<SoapMessage, SOAPM_free> m(SIGM_getSoapMessage(sm.get()));
  // The text is copied into the returned string before m frees the message.
  return m && m->xml ? m->xml : "";
}

// A log that does not exist yet gives no lines, so this can be polled.
std::vector<std::string> Daemon::adapter_log() const {
  std::vector<std::string> lines;
  std::ifstream in(top_ + "/adapter.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::pair<int, std::string> Daemon::verify_chain() const {
  return run_capture({"/usr/bin/python3",
                      source_dir() + "/tests/chaind/verify_chain.py",
                      top_ + "/var/log/chainbook"});
}

// Counts the lines that are neither empty nor start with '#': "#x", "", "a" and "b" count as 2. A
// missing file counts as 0.
int Daemon::log_records() const {
  std::ifstream in(top_ + "/var/log/chainbook");
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') ++n;
  return n;
}

}  // namespace kavo::test::servgate
