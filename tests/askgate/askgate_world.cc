/*
 * Sets up a private environment for running the askgate CGI program against fake neighbours, and
 * builds the SOAP messages that pass between them. The World constructor writes certificates, keys
 * and a configuration tree to disk, and the later helpers mostly cooperate through those files,
 * referring to them by fixed names such as prod.pem. Directory, peer and web server are started
 * separately, after which a request goes either straight to the program through run or over HTTP
 * through post. Both return a CgiResult split up by parse_cgi. The destructor stops the helpers
 * before it removes the locks they may share.
 */
#include "tests/askgate/askgate_world.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/globalstring.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/utilities.h"
#include "proxylib/security/securelog.h"
#include "proxylib/security/signedmessage.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/proxylib/transport/web_servers.h"
#include "tests/support/sysv_cleanup.h"

namespace kavo::test::askgate {

namespace {

// The value is inserted without XML escaping, so a caller passing "<" or "&" changes the markup
// itself.
std::string tvn(const std::string &name, const std::string &value) {
  return "<tvn:" + name + ">" + value + "</tvn:" + name + ">";
}
std::string kavo_el(const std::string &name, const std::string &value) {
  return "<kavo:" + name + ">" + value + "</kavo:" + name + ">";
}

// Builds the routing fields in one of two vocabularies, chosen by q.legacy. With no service given,
// a producer "abc" yields "abc.lookup.v1". The extra_header text is appended raw after the fixed
// fields, so it must already be well-formed elements if the message is to parse.
std::string header(const Query &q) {
  std::string service =
      q.service.empty() ? q.producer + ".lookup.v1" : q.service;
  if (q.legacy)
    return kavo_el("agency", q.consumer) + kavo_el("registry", q.producer) +
           kavo_el("personcode", "EE37702211234") + kavo_el("id", q.id) +
           kavo_el("servicename", service) + q.extra_header;
  return tvn("consumer", q.consumer) + tvn("producer", q.producer) +
         tvn("userId", "EE37702211234") + tvn("id", q.id) +
         tvn("service", service) + q.extra_header;
}

// The namespace prefix declared on the envelope has to match the one header() uses: kavo for
// legacy queries, tvn otherwise. The p prefix is declared in both forms because the default bodies
// use it.
std::string envelope(const Query &q, const std::string &body) {
  const std::string env = "http://schemas.xmlsoap.org/soap/envelope/";
  if (q.legacy)
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"" +
           env +
           "\" e:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:kavo=\"" +
           std::string(SOAP_NS_KAVO) + "\" xmlns:p=\"urn:demo\"><e:Header>" +
           header(q) + "</e:Header><e:Body>" + body + "</e:Body></e:Envelope>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:Envelope xmlns:e=\"" +
         env + "\" xmlns:tvn=\"" + std::string(SOAP_NS_TVN_1) +
         "\" xmlns:p=\"urn:demo\"><e:Header>" + header(q) +
         "</e:Header><e:Body>" + body + "</e:Body></e:Envelope>";
}

// Escapes only quotes and backslashes; control characters such as a newline pass through
// unchanged, so callers must keep them out for the JSON to stay valid.
std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// An empty vector gives "[]", and the comma is written before each item but the first, so a and b
// give ["a","b"].
std::string json_list(const std::vector<std::string> &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += json_string(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string askgate_path() { return ASKGATE_PATH; }

// An empty q.body selects the default lookup for the chosen style, so a message with a truly empty
// SOAP body cannot be made through this function.
std::string request_xml(const Query &q) {
  std::string body = q.body;
  if (body.empty())
    body = q.legacy ? "<p:lookup><cargo>11223344</cargo></p:lookup>"
                    : "<p:lookup><request><code>11223344</code></request>"
                      "</p:lookup>";
  return envelope(q, body);
}

// Ignores q.body and returns a fixed answer that repeats the default request's code 11223344, in
// inquiry for legacy and in request otherwise. It therefore pairs with a request_xml whose body
// was left empty. The header is built from the same Query, so the id and service match too.
std::string response_xml(const Query &q) {
  return envelope(
      q, q.legacy ? "<p:lookupResponse><inquiry>11223344</inquiry>"
                    "<cargo>Jane Doe</cargo></p:lookupResponse>"
                  : "<p:lookupResponse><request><code>11223344</code>"
                    "</request><response><name>Jane Doe</name></response>"
                    "</p:lookupResponse>");
}

// Splits raw output at the first empty line. If there is none, headers and body are left as they
// were and only r.output tells what the program printed.
void parse_cgi(CgiResult &r) {
  size_t end = r.output.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // Keeps the line ending of the last header. For "A: b\r\n\r\nhi" end is 4, so the header part is
  // the first 6 characters and the body starts at 8.
  std::istringstream lines(r.output.substr(0, end + 2));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // This also skips a leading status line such as "HTTP 200", which post() reads for itself.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char &c : name) c = static_cast<char>(tolower(c));
    // Steps over the colon and one space. Names are lowercased first, so lookups must use
    // lowercase, and a repeated header keeps only its last value.
    r.headers[name] = line.substr(colon + 2);
  }
  r.body = r.output.substr(end + 4);
}

World::World() {
  enter_private_namespaces();
  // This global outlives a World, so it is cleared here and again in the destructor to keep one
  // test's state from carrying over to the next.
  KTREE_root_initialized = 0;
  top_.make_dir("etc/kavo");
  top_.make_dir("var/run");
  top_.make_dir("var/log");
  TestPki &pki = TestPki::get();
  consumer_cert_ = pki.issue(kConsumer);
  producer_cert_ = pki.issue(kProducer);
  // Consumer and producer have separate certificates but share one organisation key, so cons.key
  // and prod.key have the same content. The directory description and the peer configuration refer
  // to these files by name.
  write_file(file("ca.pem"), pem_of(pki.ca()));
  write_file(file("cons.pem"), pem_of(consumer_cert_.get()));
  write_file(file("cons.key"), pem_of(pki.org_key()));
  write_file(file("prod.pem"), pem_of(producer_cert_.get()));
  write_file(file("prod.key"), pem_of(pki.org_key()));
  const char *dh[] = {"/usr/bin/openssl",
                      "genpkey",
                      "-genparam",
                      "-algorithm",
                      "DH",
                      "-pkeyopt",
                      "group:ffdhe2048",
                      "-out",
                      nullptr,
                      nullptr};
  std::string dh_path = file("dh.pem");
  // Slot 8 is the argument of "-out"; the entry after it stays null to end the list. dh_path must
  // outlive the call because only its pointer is stored.
  dh[8] = dh_path.c_str();
  EXPECT_TRUE(UTIL_runProgram(dh, nullptr, 0, 30));
  // Has to follow the issuing of consumer_cert_, which it stores in the tree. The password written
  // next is the same one the tree's private key is saved with.
  write_tree();
  EXPECT_TRUE(UTIL_globalStringWrite(kPassword, 0600));
}

// Helpers are stopped first so that none is still using a lock or semaphore when it is removed.
// System V objects outlive the processes that made them, hence the explicit removal, done while
// top_ still exists because members are destroyed only after this body.
World::~World() {
  peer_.stop();
  web_.stop();
  chaind_.stop();
  directory_.reset();
  remove_tree_lock(top_.file("etc/kavo"));
  remove_semaphore(top_.file("var/log"), SLOG_ROTATE_LOCK_PROJECT);
  remove_password_slot(top_.path());
  KTREE_root_initialized = 0;
}

// ASSERT_TRUE returns from this function alone, so if the tree cannot be opened the constructor
// still carries on, with the failure recorded.
void World::write_tree() {
  KTree *t = KTREE_new(top_.file("etc/kavo").c_str());
  ASSERT_TRUE(t);
  const std::pair<const char *, long> ints[] = {
      {"proxy/logging/seal_local_active", 0},
      {"proxy/consumers/producer_timeout", 10},
      {"proxy/logging/sendhash_period", 3600},
      {"proxy/logging/max_filesize", 20000000},
      {"proxy/logging/sync_period", 1},
      {"proxy/logging/hubrecorder_port", 9},
      {"proxy/logging/autohttp", 0},
      {"proxy/logging/max_message_size", 1 << 24},
  };
  for (const auto &[key, value] : ints)
    EXPECT_TRUE(KTREE_writeInt(t, key, value));
  // Stores a server list that is present but empty, which differs from leaving the field out.
  STACK_OF(KTREE_IP) *none = sk_KTREE_IP_new_null();
  EXPECT_TRUE(KTREE_createBranch(t, "proxy/dns"));
  EXPECT_TRUE(KTREE_writeIPList(t, "proxy/dns/server", none));
  KTREE_freeIPList(none);
  std::string branch = std::string("proxy/consumers/consumers/") + kConsumer;
  EXPECT_TRUE(KTREE_createBranch(t, branch.c_str()));
  EXPECT_TRUE(KTREE_writeString(t, (branch + "/peertype").c_str(), "http"));
  EXPECT_TRUE(KTREE_writeKey(t, (branch + "/current_key").c_str(),
                             TestPki::get().org_key(), kPassword));
  EXPECT_TRUE(writeOrgCert(t, kConsumer, 1, 0, 0, consumer_cert_.get()));
  EXPECT_TRUE(
      KTREE_writeCert(t, "proxy/certs/current_ca", TestPki::get().ca()));
  KTREE_free(t);
}

// Opens and frees its own tree handle, so none is held between calls while other programs use the
// same directory.
void World::write_int(const std::string &key, long value) {
  KTree *t = KTREE_new(top_.file("etc/kavo").c_str());
  ASSERT_TRUE(t);
  EXPECT_TRUE(KTREE_writeInt(t, key.c_str(), value));
  KTREE_free(t);
}

// An empty argument deletes the field instead of storing an empty string, which lets a test cover
// a consumer with no peertype at all.
void World::set_peertype(const std::string &peertype) {
  KTree *t = KTREE_new(top_.file("etc/kavo").c_str());
  ASSERT_TRUE(t);
  std::string field =
      std::string("proxy/consumers/consumers/") + kConsumer + "/peertype";
  if (peertype.empty())
    EXPECT_TRUE(KTREE_deleteField(t, field.c_str()));
  else
    EXPECT_TRUE(KTREE_writeString(t, field.c_str(), peertype.c_str()));
  KTREE_free(t);
}

void World::allow_client_cert(X509 *cert) {
  KTree *t = KTREE_new(top_.file("etc/kavo").c_str());
  ASSERT_TRUE(t);
  // The certificate's SHA-1 digest becomes the field name, so allowing the same certificate twice
  // addresses the same field. The digest is copied into the path before it is freed.
  char *digest = CERT_hex_digest(cert, EVP_sha1());
  std::string field = std::string("proxy/consumers/consumers/") + kConsumer +
                      "/https_certs/" + digest;
  OPENSSL_free(digest);
  EXPECT_TRUE(KTREE_writeCert(t, field.c_str(), cert));
  KTREE_free(t);
}

// Both arguments are finished JSON text and are inserted as they stand, unlike the member lists,
// which are quoted here. The ttl of 1 is what the waits in revoke_producer and unsettle_producer
// rely on.
std::string World::directory_description(const std::string &valid,
                                         const std::string &records) const {
  return "{\"ttl\": 1, \"producers\": {\"" + std::string(kProducer) +
         "\": {\"addresses\": " + json_list(producer_addresses_) +
         ", \"certs\": [\"prod.pem\"], \"sign_certs\": " +
         json_list(producer_sign_files_) +
         ", \"fullname\": \"Producer One\"}},"
         " \"consumers\": {\"" +
         kConsumer +
         "\": {\"addresses\": [\"127.0.0.1\"], \"certs\": [\"cons.pem\"],"
         " \"fullname\": \"Consumer One\"}},"
         " \"ca\": [\"ca.pem\"], \"valid\": " +
         valid + ", \"records\": " + records +
         ","
         " \"groups\": {\"grp1\": {\"description\": \"Group one\","
         " \"members\": [\"" +
         kConsumer + "\"]}}}";
}

// Must run before revoke_producer or unsettle_producer, which use directory_ and the names
// collected here. Signing certificates are listed apart from prod.pem, and at the start every
// certificate is in the valid list.
void World::start_directory(const std::vector<std::string> &addresses,
                            const std::vector<X509 *> &sign_certs) {
  producer_addresses_ = addresses;
  for (X509 *cert : sign_certs) {
    // The size is read before the push, so the first file is prod-sign-0.pem and the second
    // prod-sign-1.pem.
    producer_sign_files_.push_back(
        "prod-sign-" + std::to_string(producer_sign_files_.size()) + ".pem");
    write_file(file(producer_sign_files_.back()), pem_of(cert));
  }
  std::vector<std::string> valid = producer_sign_files_;
  valid.insert(valid.end(), {"prod.pem", "cons.pem"});
  directory_ = std::make_unique<DirectoryServer>(
      dir(), directory_description(json_list(valid)));
}

// Drops prod.pem from the valid list while the producer entry still names it; the signing
// certificates stay valid. The 2.1 second pause outlasts the ttl of 1, so answers cached earlier
// can expire before the test goes on.
void World::revoke_producer() {
  std::vector<std::string> valid = producer_sign_files_;
  valid.push_back("cons.pem");
  directory_->replace(directory_description(json_list(valid)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

// Leaves prod.pem out of the valid list as revoke_producer does, but adds an explicit TXT record
// reading "Valid" under the certificate's own name. That name, the uppercase SHA-1 digest plus
// ".certs", is returned so the caller can look for it.
std::string World::unsettle_producer() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509_digest(producer_cert_.get(), EVP_sha1(), md, &md_len);
  std::string digest = hex(md, md_len);
  for (char &c : digest) c = static_cast<char>(toupper(c));
  std::vector<std::string> valid = producer_sign_files_;
  valid.push_back("cons.pem");
  directory_->replace(directory_description(
      json_list(valid), "[[\"" + digest + ".certs\", \"TXT\", \"Valid\"]]"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  return digest + ".certs";
}

void World::start_chaind() {
  ASSERT_TRUE(chaind_.start(CHAIND_PATH, top_.path(), file("chaind.stderr")))
      << chaind_.failure();
}

// Turns the options into peer.json and then launches the scripted producer, so every file the
// configuration names is written before the process starts.
void World::start_peer(const PeerOptions &o) {
  std::string answers = "[";
  for (size_t i = 0; i < o.answers.size(); ++i) {
    // A negative linger leaves the key out altogether, whereas 0 is passed on as a real value.
    answers += std::string(i ? "," : "") +
               "{\"early\": " + (o.answers[i].early ? "true" : "false") +
               ", \"cut\": " + (o.answers[i].cut ? "true" : "false") +
               (o.answers[i].linger >= 0
                    ? ", \"linger\": " + std::to_string(o.answers[i].linger)
                    : std::string()) +
               ", \"messages\": [";
    for (size_t j = 0; j < o.answers[i].messages.size(); ++j) {
      // Message bytes go to files of their own because they may be binary, and the JSON carries
      // only code and name. The second message of the first answer is answer-0-1.bin.
      std::string name =
          "answer-" + std::to_string(i) + "-" + std::to_string(j) + ".bin";
      write_file(file(name), o.answers[i].messages[j].second);
      answers += std::string(j ? "," : "") + "{\"code\": " +
                 std::to_string(o.answers[i].messages[j].first) +
                 ", \"file\": " + json_string(name) + "}";
    }
    answers += "]}";
  }
  answers += "]";
  write_file(file("peer.json"),
             "{\"addresses\": " + json_list(o.addresses) +
                 ", \"port\": 5555, \"cert\": \"prod.pem\", \"key\": "
                 "\"prod.key\", \"ca\": \"ca.pem\", \"dh\": \"dh.pem\", "
                 "\"version\": " +
                 std::to_string(o.version) + ", \"preamble\": " +
                 std::to_string(o.preamble) + ", \"answers\": " + answers +
                 ", \"discard\": " + (o.discard ? "true" : "false") +
                 ", \"record\": \"record.jsonl\"}");
  std::string script = source_dir() + "/tests/askgate/producer_peer.py";
  std::string config = file("peer.json");
  const char *argv[] = {"/usr/bin/python3", script.c_str(), config.c_str(),
                        nullptr};
  peer_ = start_with_lifeline(argv, 10000);
}

void World::stop_peer() { peer_.stop(); }

// Returns one string per line of the peer's record; if the file does not exist the result is empty
// rather than an error.
std::vector<std::string> World::peer_records() const {
  std::vector<std::string> out;
  std::ifstream in(file("record.jsonl"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Parses the XML, signs it with the producer's certificate and returns the DER bytes, or an empty
// string if the XML does not parse. With bad_signature the lowest bit of the last byte is flipped,
// 0x5a becoming 0x5b, so the length and the message content stay intact and only the signature is
// wrong.
std::string World::signed_answer(const std::string &xml, bool bad_signature) {
  SoapMessage *m = SOAPM_newFromXml(xml.data(), xml.size());
  EXPECT_TRUE(m) << xml;
  if (!m) return {};
  SIGM *sm = SIGM_create(m, 1, EVP_sha1());
  EXPECT_TRUE(sm && SIGM_sign(sm, TestPki::get().org_key(),
                              producer_cert_.get(), EVP_sha1()));
  unsigned char *der = nullptr;
  int len = SIGM_writeToDER(sm, &der);
  std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  SIGM_free(sm);
  SOAPM_free(m);
  // The signature's bits end the encoding.
  if (bad_signature) out.back() = static_cast<char>(out.back() ^ 0x01);
  return out;
}

// CONTENT_LENGTH is absent on purpose, since run() derives it from the body. An unset
// KAVO_DNS_ZONE is passed as an empty value.
std::map<std::string, std::string> World::cgi_env(
    const std::string &content_type) const {
  const char *zone = getenv("KAVO_DNS_ZONE");
  return {{"REQUEST_METHOD", "POST"},
          {"CONTENT_TYPE", content_type},
          {"KAVOTOP", top_.path()},
          {"KAVO_DNS_ZONE", zone ? zone : ""},
          {"PATH", "/usr/bin:/bin"}};
}

CgiResult World::run(const std::string &body,
                     const std::map<std::string, std::string> &env_in,
                     const std::vector<std::string> &args) {
  std::map<std::string, std::string> env = env_in.empty() ? cgi_env() : env_in;
  // A missing CONTENT_LENGTH is filled with the real body size, "-" removes the variable entirely,
  // and any other value is kept, so a test can announce a length that differs from the body.
  if (!env.count("CONTENT_LENGTH"))
    env["CONTENT_LENGTH"] = std::to_string(body.size());
  if (env["CONTENT_LENGTH"] == "-") env.erase("CONTENT_LENGTH");
  // Sanitizer builds: their reports must not read as askgate's own exit.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *value = getenv(name)) env[name] = value;
  // Input and output go through files rather than pipes, so a large body or answer cannot fill a
  // pipe and stall the child while this process merely waits.
  std::string in = file("cgi.in"), out = file("cgi.out");
  write_file(in, body);
  std::vector<std::string> env_text;
  for (const auto &[k, v] : env) env_text.push_back(k + "=" + v);
  // Pointers are taken only once env_text is complete, because a vector that grows may move its
  // strings and leave earlier pointers dangling.
  std::vector<const char *> envp;
  for (const auto &e : env_text) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  std::string path = askgate_path();
  std::vector<const char *> argv = {path.c_str()};
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int in_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd =
      open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Opened for appending, so messages from successive runs add up, while cgi.out is truncated each
  // time.
  int err_fd = open(file("cgi.err").c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  UTIL_CHILD_FDS fds = {in_fd, out_fd, err_fd};
  pid_t pid = UTIL_spawn(argv.data(), envp.data(), &fds);
  close(in_fd);
  close(out_fd);
  close(err_fd);
  CgiResult r;
  int status = -1;
  EXPECT_GT(pid, 0);
  if (pid > 0) UTIL_waitChild(pid, 120, &status);
  // An exit code is returned as it is and death by a signal as 128 plus its number, so signal 11
  // reads as 139. If the spawn failed, status is still -1, which comes out as 255 on Linux.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.output = read_file(out);
  parse_cgi(r);
  return r;
}

// Serves askgate and whatever was put in cgis_ beforehand on three ports: plain HTTP, TLS, and TLS
// with ca.pem configured for client certificates. Meant to run once per World, as a second symlink
// of the same name fails.
void World::start_web_server() {
  for (int &port : ports_) port = free_port();
  TestPki &pki = TestPki::get();
  CertPtr server = pki.issue("localhost");
  // Certificate and private key go into one PEM file, which lighttpd accepts as its certificate
  // file.
  write_file(file("web.pem"), pem_of(server.get()) + pem_of(pki.org_key()));
  std::string www = file("www");
  mkdir(www.c_str(), 0755);
  cgis_.emplace_back("askgate", askgate_path());
  LighttpdSite site;
  site.root = www;
  site.port = ports_[0];
  site.upload_dir = dir();
  // lighttpd counts this limit in kilobytes, so 2097152 means 2 GiB. The second option passes the
  // request body on to the CGI as it arrives instead of collecting it first.
  site.options = {{"server.max-request-size", "2097152"},
                  {"server.stream-request-body", "2"}};
  for (const auto &[name, program] : cgis_) {
    EXPECT_EQ(symlink(program.c_str(), (www + "/" + name).c_str()), 0);
    site.cgi.emplace_back("/" + name, "");
  }
  const char *zone = getenv("KAVO_DNS_ZONE");
  site.env = {{"KAVOTOP", top_.path()}, {"KAVO_DNS_ZONE", zone ? zone : ""}};
  site.local_env = {{"LOCAL", "1"}};
  site.listeners = {{"127.0.0.1", ports_[1], file("web.pem"), ""},
                    {"127.0.0.1", ports_[2], file("web.pem"), file("ca.pem")}};
  ASSERT_TRUE(web_.start(dir(), site)) << web_.failure();
}

// Sends the body through a Python client to the chosen port, so start_web_server must have run.
// The Port value doubles as the index into ports_, and only index 0 uses plain http.
CgiResult World::post(Port port, const std::string &body,
                      const std::string &content_type,
                      const std::string &source, const std::string &cert,
                      const std::string &key) {
  int index = static_cast<int>(port);
  std::string url = std::string(index == 0 ? "http" : "https") +
                    "://127.0.0.1:" + std::to_string(ports_[index]) +
                    "/askgate";
  std::string in = file("post.in"), out = file("post.out");
  write_file(in, body);
  std::string script = source_dir() + "/tests/askgate/cgi_client.py";
  std::string ca = file("ca.pem");
  std::vector<const char *> argv = {
      "/usr/bin/python3",   script.c_str(), url.c_str(), in.c_str(),
      content_type.c_str(), source.c_str(), ca.c_str()};
  // The key is passed only together with a certificate; a key given alone is ignored.
  if (!cert.empty()) argv.insert(argv.end(), {cert.c_str(), key.c_str()});
  argv.push_back(nullptr);
  int out_fd =
      open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  UTIL_CHILD_FDS fds = {-1, out_fd, 2};
  pid_t pid = UTIL_spawn(argv.data(), nullptr, &fds);
  close(out_fd);
  int status = -1;
  if (pid > 0) UTIL_waitChild(pid, 120, &status);
  CgiResult r;
  r.output = read_file(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output;
  // The number follows the five characters of "HTTP ", so "HTTP 404" gives 404; output of another
  // shape gives -1. Here status is the HTTP code, whereas run() stores the process exit status in
  // it.
  r.status = r.output.rfind("HTTP ", 0) == 0 ? atoi(r.output.c_str() + 5) : -1;
  parse_cgi(r);
  return r;
}

// Runs the named client stack against the plain HTTP port. Standard output and errors share one
// file, and the exit status is not checked, so the caller has to judge success from the returned
// text.
std::string World::soap_client(const std::string &stack) {
  std::string url =
      "http://127.0.0.1:" + std::to_string(ports_[0]) + "/askgate";
  std::string script = source_dir() + "/tests/askgate/soap_clients.py";
  std::string wsdl = source_dir() + "/tests/proxylib/soap/fixtures";
  std::string out = file("soap_client.out");
  const char *argv[] = {"/usr/bin/python3", script.c_str(), stack.c_str(),
                        url.c_str(),        wsdl.c_str(),   nullptr};
  int out_fd =
      open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  UTIL_CHILD_FDS fds = {-1, out_fd, out_fd};
  pid_t pid = UTIL_spawn(argv, nullptr, &fds);
  close(out_fd);
  int status = -1;
  if (pid > 0) UTIL_waitChild(pid, 120, &status);
  return read_file(out);
}

// Counts only lines that begin with "." or "!" plus a space and have something after it: "! x"
// counts, a bare ". " does not. A missing log file gives 0.
int World::log_records() const {
  std::ifstream in(top_.file("var/log/chainbook"));
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.size() > 2 && (line[0] == '.' || line[0] == '!') && line[1] == ' ')
      ++n;
  return n;
}

}  // namespace kavo::test::askgate
