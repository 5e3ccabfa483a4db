// linkfetch: its parameter parser and URI check, and whole requests through
// lighttpd, called with curl -i: URI mode against a web server in a
// network namespace of its own, producer mode against a producer peer.
#include "linkfetch/linkfetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/ktree.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "linkfetch/parse_params.h"
#include "proxylib/transport/proxy_certs.h"
#include "tests/askgate/askgate_world.h"
#include "tests/support/directory.h"
#include "tests/support/run_capture.h"

namespace kavo::test::askgate {
namespace {

// The parser splits without decoding: it returns an array of name and value pairs in query order,
// or null when the query as a whole is refused.
TEST(LinkfetchParams, PairsInOrderValuesAsTheyStand) {
  struct Case {
    const char *query;
    std::vector<std::pair<std::string, std::string>> pairs;
    bool ok;
  };
  const Case cases[] = {
      {"uri=http://a/b?c=d", {{"uri", "http://a/b?c=d"}}, true},
      {"producer=p&filename=a%20b+c",
       {{"producer", "p"}, {"filename", "a%20b+c"}},
       true},
      {"uri=", {{"uri", ""}}, true},
      {"=x", {{"", "x"}}, true},
      {"", {}, false},
      {"uri", {}, false},
      {"a=1&&b=2", {}, false},
      {"a=1&", {}, false},
  };
  for (const Case &c : cases) {
    kavo::Ptr<QueryParam, freeParams> params(parseParams(c.query));
    ASSERT_EQ(params != nullptr, c.ok) << c.query;
    // Drops whatever a refused query may have left on the thread's error queue, so that it cannot
    // carry over into the next case.
    ERR_clear_error();
    if (!params) continue;
    size_t n = 0;
    // The array ends at an entry whose name is null. The assertion stops the loop before it
    // indexes past the expected pairs when the parser returns too many; the count check after the
    // loop catches too few.
    for (; params.get()[n].name; ++n) {
      ASSERT_LT(n, c.pairs.size());
      EXPECT_EQ(params.get()[n].name, c.pairs[n].first);
      EXPECT_EQ(params.get()[n].value, c.pairs[n].second);
    }
    EXPECT_EQ(n, c.pairs.size()) << c.query;
  }
  EXPECT_EQ(parseParams(nullptr), nullptr);
  ERR_clear_error();
}

TEST(LinkfetchUri, OnlyHttpToOtherMachines) {
  const std::pair<const char *, int> cases[] = {
      {"http://192.0.2.7/doc.xsd", 1},
      {"HTTPS://user@192.0.2.7:8443/doc", 1},
      {"http://127.0.0.1/", 0},
      {"http://127.9.9.9:80/x", 0},
      {"http://localhost/", 0},
      {"http://0.0.0.0/", 0},
      {"http://169.254.169.254/latest", 0},
      {"http://[::1]/", 0},
      {"http://[fe80::1]/", 0},
      {"http://[::ffff:127.0.0.1]/", 0},
      {"http://x@127.0.0.1/", 0},
      {"ftp://192.0.2.7/doc", 0},
      {"file:///etc/passwd", 0},
      {"http:///doc", 0},
      {"", 0},
  };
  for (const auto &[uri, allowed] : cases)
    EXPECT_EQ(LINKFETCH_uriAllowed(uri), allowed) << uri;
}

// What get() read from curl's output. A status of -1 means that no complete header block came
// back, so a comparison with a real status fails. A header sent twice keeps its last value.
struct Answer {
  int status = -1;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string head, body;
};

class LinkfetchWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.start_directory({"127.0.0.2"});
    world_.add_cgi("linkfetch", LINKFETCH_PATH);
    world_.start_web_server();
  }

  // curl -i from source to the plain HTTP port.
  Answer get(const std::string &query, const std::string &source = "127.0.0.1",
             const std::string &method = "GET", bool client_cert = false) {
    // The client certificate port is addressed by name, because curl checks the server's
    // certificate against the host in the URL; plain HTTP goes straight to the address.
    std::string url =
        client_cert ? "https://localhost:" +
                          std::to_string(
                              world_.web_port(World::Port::kHttpsClientCert)) +
                          "/linkfetch?" + query
                    : "http://127.0.0.1:" +
                          std::to_string(world_.web_port(World::Port::kHttp)) +
                          "/linkfetch?" + query;
    std::string ca = world_.file("ca.pem"), cert = world_.file("cons.pem"),
                key = world_.file("cons.key");
    std::string resolve =
        "localhost:" +
        std::to_string(world_.web_port(World::Port::kHttpsClientCert)) +
        ":127.0.0.1";
    // With -g curl sends brackets and braces in the query literally instead of expanding them, and
    // --interface sets the address the web server sees as the caller's. curl's limit of 60 seconds
    // lies below the 90 given to run_capture, so curl gives up first.
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-s",           "-i",       "-g",
        "--max-time",    "60",           "-X",       method.c_str(),
        "--interface",   source.c_str(), url.c_str()};
    // -X changes only the method word; the data gives the POST a body.
    if (method == "POST") argv.insert(argv.end(), {"--data", "x"});
    if (client_cert)
      argv.insert(argv.end(), {"--resolve", resolve, "--cacert", ca, "--cert",
                               cert, "--key", key});
    Answer a;
    std::string text = kavo::test::run_capture(argv, 90).out;
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    // Keeps the line break of the last header line, since the loop below takes a line only when it
    // finds the break that ends it.
    a.head = text.substr(0, end + 2);
    a.body = text.substr(end + 4);
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9 and stops at the space
    // after 200.
    if (a.head.rfind("HTTP/", 0) == 0)
      a.status = atoi(a.head.c_str() + a.head.find(' ') + 1);
    // Starts at the break after the status line, which is thus never taken for a header. With
    // "HTTP/1.1 200 OK" and then "A: b", at is 15 and next is 21, so the line is the 4 characters
    // from 17. At the final break no further one is found and the loop ends.
    for (size_t at = a.head.find("\r\n"); at != std::string::npos;) {
      size_t next = a.head.find("\r\n", at + 2);
      if (next == std::string::npos) break;
      std::string line = a.head.substr(at + 2, next - at - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char &c : name) c = static_cast<char>(tolower(c));
        a.headers[name] = line.substr(colon + 2);
      }
      at = next;
    }
    return a;
  }

  // The file server on 10.88.0.2:8080, in a network namespace of its own
  // reached through a veth pair (10.88.0.1 here).
  void start_remote() {
    std::string script = source_dir() + "/tests/linkfetch/file_server.py";
    // Only the server's "ready" may reach the pipe the helper reads.
    std::string inner =
        "(ip link set lo up && ip link add lf1 type veth peer name lf0 netns " +
        std::to_string(getpid()) +
        " && ip addr add 10.88.0.2/24 dev lf1 && ip link set lf1 up) >&2 && "
        "exec /usr/bin/python3 " +
        script + " 10.88.0.2 8080";
    const char *run[] = {"/usr/bin/unshare", "--net", "/bin/sh", "-c",
                         inner.c_str(),      nullptr};
    // Started by hand: its readiness is the connection below, and its
    // standard input the lifeline.
    int lifeline[2];
    // Close-on-exec keeps the write end out of the child. If the child inherited it, it would hold
    // its own lifeline open and never see end of file on its standard input.
    ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
    UTIL_CHILD_FDS fds = {lifeline[0], 2, 2};
    remote_.pid = UTIL_spawn(run, nullptr, &fds);
    close(lifeline[0]);
    remote_.lifeline = lifeline[1];
    ASSERT_GT(remote_.pid, 0);
    // The child creates the link while this side runs on, so lf0 may not exist yet. The wait is
    // about 5 seconds at most, 100 tries 50 ms apart; if the link never appears, configuring it
    // below fails the test.
    for (int i = 0; i < 100 && system("ip link show lf0 >/dev/null 2>&1") != 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const char *up[] = {
        "/bin/sh", "-c",
        "ip addr add 10.88.0.1/24 dev lf0 && ip link set lf0 up", nullptr};
    ASSERT_TRUE(UTIL_runProgram(up, nullptr, 0, 10));
    // The link carries traffic once both ends are up.
    bool reached = false;
    // Each try takes a new socket, because one whose connect failed is not reliably usable again.
    // A failure here may mean only that the server is not listening yet.
    for (int i = 0; i < 100 && !reached; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(8080);
      inet_pton(AF_INET, "10.88.0.2", &to.sin_addr);
      reached = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
      close(fd);
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(reached);
  }

  // Writes into this world's own configuration tree, so it must come after the world has been set
  // up and before the request it is meant for.
  void set_timeout(long seconds) {
    kavo::Ptr<KTree, KTREE_free> t(
        KTREE_new(world_.top().file("etc/kavo").c_str()));
    ASSERT_TRUE(KTREE_writeInt(t.get(), LINKFETCH_TIMEOUT_KEY, seconds));
  }

  // Members are destroyed in reverse order, so the remote server's handle goes before the world
  // does.
  World world_;
  LifelineChild remote_;
};

TEST_F(LinkfetchWeb, BadRequestsGetAClearStatus) {
  struct Case {
    std::string query;
    std::string method;
    int status;
    std::string text;
  };
  // The web server's own port, so that the loopback URIs below name something that really listens:
  // a 403 then shows a refusal, not a failed connection.
  int web = world_.web_port(World::Port::kHttp);
  // Malformed queries get 400, while a well-formed query for a forbidden URI gets 403. The first
  // parameter decides how the rest is judged: "uri" followed by "producer" is too many parameters,
  // "producer" followed by "uri" is invalid parameters.
  const Case cases[] = {
      {"uri=http://192.0.2.7/", "POST", 405, "Must use GET"},
      {"", "GET", 400, "Cannot parse query parameters"},
      {"uri", "GET", 400, "Cannot parse query parameters"},
      {"uri=http://192.0.2.7/&producer=prod1", "GET", 400,
       "Too many parameters"},
      {"name=prod1", "GET", 400, "Invalid parameter"},
      {"producer=prod1&producer=prod1", "GET", 400, "Invalid parameters"},
      {"filename=a.xsd", "GET", 400, "Invalid parameters"},
      {"producer=..&filename=a.xsd", "GET", 400, "Invalid parameters"},
      {"producer=a/b", "GET", 400, "Invalid parameters"},
      {"producer=prod1&uri=x", "GET", 400, "Invalid parameters"},
      {"uri=ftp://192.0.2.7/doc", "GET", 403, "URI not allowed"},
      {"uri=file:///etc/passwd", "GET", 403, "URI not allowed"},
      {"uri=http://127.0.0.1:" + std::to_string(web) + "/askgate", "GET", 403,
       "URI not allowed"},
      {"uri=http://localhost:" + std::to_string(web) + "/", "GET", 403,
       "URI not allowed"},
  };
  for (const Case &c : cases) {
    Answer a = get(c.query, "127.0.0.1", c.method);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.query << a.body;
    // The error queue stays in the log.
    EXPECT_EQ(a.body.find(".cc"), std::string::npos) << a.body;
  }
}

TEST_F(LinkfetchWeb, UriModeFetchesFromAnotherMachine) {
  start_remote();
  // Keeps the wait for "/stall" short, well under curl's own 60 seconds, so the 500 comes from
  // linkfetch and not from a curl that gave up.
  set_timeout(3);
  struct Case {
    const char *path;
    int status;
    const char *type;
    std::string body;
  };
  // The remote status, type and body are passed on, for a 404 too. The raw body is built with its
  // length, 2 control bytes and 9 characters, because a plain literal would end at its leading
  // zero byte.
  const Case cases[] = {
      {"/doc.xsd", 200, "text/xml", "<schema>document</schema>"},
      {"/missing", 404, "text/plain", "no such document"},
      {"/raw", 200, "application/octet-stream",
       std::string("\0\1raw bytes", 11)},
      {"/stall", 500, "text/plain", "Cannot download file"},
  };
  for (const Case &c : cases) {
    Answer a = get(std::string("uri=http://10.88.0.2:8080") + c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.headers["content-type"], c.type) << c.path;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << c.path << a.body;
  }
}

// URI mode connects only to addresses it checked.  The file server listens
// on an address of this machine; neither a name that answers another
// address first and that one next, nor an IPv4-mapped IPv6 literal of it,
// may reach it.
class LinkfetchChecked : public LinkfetchWeb {
 protected:
  // Leaves out the directory that the base class starts; the test brings its own scripted DNS
  // server instead.
  void SetUp() override {
    world_.add_cgi("linkfetch", LINKFETCH_PATH);
    world_.start_web_server();
  }
};

TEST_F(LinkfetchChecked, UriModeConnectsOnlyToCheckedAddresses) {
  const char *add[] = {"/usr/sbin/ip", "addr", "add",  "10.99.0.1/32",
                       "dev",          "lo",   nullptr};
  ASSERT_TRUE(UTIL_runProgram(add, nullptr, 0, 10));
  const std::string script = source_dir() + "/tests/linkfetch/file_server.py";
  const char *serve[] = {"/usr/bin/python3", script.c_str(), "10.99.0.1",
                         "8080", nullptr};
  LifelineChild server = start_with_lifeline(serve, 10000);
  // rebind.test: A records only, 192.0.2.7 (no route here) first, then
  // 10.99.0.1.  mapped.test: the IPv4-mapped IPv6 address of 10.99.0.1.
  ScriptedDnsServer dns(world_.dir(), R"({"rebind.test": [
      {"qtype": 1, "answers": 1, "hex": "c00c 0001 0001 00000000 0004 c0000207"},
      {"answers": 1, "hex": "c00c 0001 0001 00000000 0004 0a630001"}],
    "mapped.test": {"qtype": 28, "answers": 1,
      "hex": "c00c 001c 0001 00000000 0010 00000000000000000000ffff0a630001"}})");
  struct Case {
    const char *uri;
    int status;
    const char *text;
  };
  // The statuses tell the two defences apart. For rebind.test the first address passes the check
  // and the connection to it fails, hence 500; a second lookup would have led to the file server.
  // The other two are refused before any download, hence 403.
  const Case cases[] = {
      {"http://rebind.test:8080/doc.xsd", 500, "Cannot download file"},
      {"http://mapped.test:8080/doc.xsd", 403, "URI not allowed"},
      {"http://10.99.0.1:8080/doc.xsd", 403, "URI not allowed"},
  };
  for (const Case &c : cases) {
    Answer a = get(std::string("uri=") + c.uri);
    EXPECT_EQ(a.status, c.status) << c.uri;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.uri << a.body;
    // "document" is in the text the file server gives for this path, so finding it would mean the
    // server had been reached.
    EXPECT_EQ(a.body.find("document"), std::string::npos) << c.uri << a.body;
  }
}

TEST_F(LinkfetchWeb, ProducerModeCarriesTheFileOrTheProducersStatus) {
  std::string file = "Content-type: text/xml\r\n\r\n<schema>remote</schema>";
  // The status travels as four bytes, highest first: 1 * 256 + 0x94 (148) is 404. The text follows
  // it.
  std::string missing = std::string("\0\0\1\x94", 4) + "Not Found";
  // A line break inside the status text must not start a header of its own: the 404 is still
  // passed on, the injected line is not.
  std::string injected =
      std::string("\0\0\1\x94", 4) + "Gone\r\nX-Injected: yes\r\n";
  // Here the extra line stands in the file's own header block, and the whole answer is refused
  // with 500.
  std::string spoofed = "Content-type: text/xml\r\nX-Injected: yes\r\n\r\nx";
  PeerOptions o;
  // Answers are used in the order of the cases below, one for each request, so the two lists must
  // be changed together.
  o.answers = {{{{5, file}}},
               {{{5, file}}},
               {{{1, missing}}},
               {{{1, injected}}},
               {{{5, spoofed}}}};
  world_.start_peer(o);
  struct Case {
    const char *query;
    int status;
    const char *body;
  };
  // The second case shows that neither parameter order nor the case of the producer's name
  // matters. An empty expected body matches everything, so those cases rest on the status and the
  // header check.
  const Case cases[] = {
      {"producer=prod1&filename=a.xsd", 200, "<schema>remote</schema>"},
      {"filename=a.xsd&producer=PROD1", 200, "<schema>remote</schema>"},
      {"producer=prod1&filename=b.xsd", 404, ""},
      {"producer=prod1", 404, ""},
      {"producer=prod1&filename=c.xsd", 500,
       "Cannot download file from producer"},
  };
  for (const Case &c : cases) {
    Answer a = get(c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.headers.count("x-injected"), 0u) << a.head;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << c.query << a.body;
  }
  // The file names asked for, as message 4 bodies.
  auto records = world_.peer_records();
  // All five requests reached the peer, the one ending in 500 included: that answer is refused
  // only after it has arrived.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_NE(records[0].find("\"code\": 4"), std::string::npos) << records[0];
  // Base64 of "a.xsd". The fourth request names no file, so its body is empty.
  EXPECT_NE(records[0].find("YS54c2Q="), std::string::npos) << records[0];
  EXPECT_NE(records[3].find("\"b64\": \"\""), std::string::npos) << records[3];
}

TEST_F(LinkfetchWeb, TheCallerMustBeAdmittedByAConsumer) {
  PeerOptions o;
  o.answers = {{{{5, "Content-type: text/plain\r\n\r\nok"}}}};
  world_.start_peer(o);
  // The consumer now asks for HTTPS, which a plain HTTP caller does not meet unless it counts as
  // local.
  world_.set_peertype("https");
  // Plain HTTP from another address: no consumer admits it.
  EXPECT_EQ(get("producer=prod1", "127.0.0.5").status, 403);
  // URI mode needs an admitted caller too, though no producer is involved.
  EXPECT_EQ(get("uri=http://192.0.2.7/", "127.0.0.5").status, 403);
  // From this machine itself (LOCAL) it is admitted.
  EXPECT_EQ(get("producer=prod1", "127.0.0.1").status, 200);
  // With an empty peertype even the local caller is turned away.
  world_.set_peertype("");
  EXPECT_EQ(get("producer=prod1", "127.0.0.1").status, 403);
  // Only the one admitted request got as far as the peer; the refusals came before any contact
  // with it.
  EXPECT_EQ(world_.peer_records().size(), 1u);
}

TEST_F(LinkfetchWeb, TheConsumerThatKnowsTheCallersCertificateIsUsed) {
  // "aaa" admits anyone and comes first; the caller's certificate is
  // cons1's.
  CertPtr other = TestPki::get().issue("aaa");
  {
    // The inner block frees this tree handle before the world's own setters change the
    // configuration.
    kavo::Ptr<KTree, KTREE_free> t(
        KTREE_new(world_.top().file("etc/kavo").c_str()));
    ASSERT_TRUE(KTREE_createBranch(t.get(), "proxy/consumers/consumers/aaa"));
    ASSERT_TRUE(KTREE_writeString(
        t.get(), "proxy/consumers/consumers/aaa/peertype", "http"));
    ASSERT_TRUE(KTREE_writeKey(t.get(),
                               "proxy/consumers/consumers/aaa/current_key",
                               TestPki::get().org_key(), kPassword));
    ASSERT_TRUE(writeOrgCert(t.get(), "aaa", 1, 0, 0, other.get()));
  }
  world_.set_peertype("https");
  world_.allow_client_cert(world_.consumer_cert());
  PeerOptions o;
  // This one entry answers both requests below.
  o.answers = {{{{5, "Content-type: text/plain\r\n\r\nok"}}}};
  world_.start_peer(o);
  EXPECT_EQ(get("producer=prod1", "127.0.0.5", "GET", true).status, 200);
  // Without a certificate only "aaa" admits the caller.
  EXPECT_EQ(get("producer=prod1", "127.0.0.5").status, 200);
  auto records = world_.peer_records();
  ASSERT_EQ(records.size(), 2u);
  // The client in the peer's record shows which consumer linkfetch acted as: the certificate
  // outweighs the order of names, by which "aaa" would have come first.
  EXPECT_NE(records[0].find("\"client\": \"cons1\""), std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find("\"client\": \"aaa\""), std::string::npos)
      << records[1];
}

}  // namespace
}  // namespace kavo::test::askgate
