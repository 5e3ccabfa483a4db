#include "tests/proxylib/transport/web_servers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/platform.h"

namespace kavo::test {

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The peer prints its port on a pipe once it listens.
HttpPeer::HttpPeer(const std::string &cert, const std::string &key, int port) {
  std::vector<std::string> args = {
      "/usr/bin/python3",
      source_dir() + "/tests/proxylib/transport/http_peer.py"};
  if (!cert.empty()) args.insert(args.end(), {cert, key});
  if (!cert.empty() && port != 0) args.push_back(std::to_string(port));
  std::string line = process_.start_and_read_line(args);
  port_ = atoi(line.c_str());
  EXPECT_GT(port_, 0);
}

std::string HttpPeer::url(const std::string &path, bool tls) const {
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(port_) + path;
}

Lighttpd::Lighttpd(const TempDir &dir, const std::string &cert_pem,
                   const std::string &key_pem)
    : http_port_(free_port()), https_port_(free_port()), www_(dir.file("www")) {
  mkdir(www_.c_str(), 0755);
  write_file(dir.file("server.pem"), cert_pem + key_pem);
  std::string conf = dir.file("lighttpd.conf");
  write_file(conf,
             "server.modules = (\"mod_openssl\", \"mod_cgi\")\n"
             "server.document-root = \"" +
                 www_ +
                 "\"\n"
                 "server.bind = \"127.0.0.1\"\n"
                 "server.port = " +
                 std::to_string(http_port_) +
                 "\n"
                 "server.errorlog = \"" +
                 dir.file("error.log") +
                 "\"\n"
                 "server.upload-dirs = (\"" +
                 dir.path() +
                 "\")\n"
                 "mimetype.assign = (\".xml\" => \"text/xml\", \".bin\" => "
                 "\"application/octet-stream\")\n"
                 "cgi.assign = (\".py\" => \"/usr/bin/python3\")\n"
                 "$SERVER[\"socket\"] == \"127.0.0.1:" +
                 std::to_string(https_port_) +
                 "\" {\n  ssl.engine = \"enable\"\n  ssl.pemfile = \"" +
                 dir.file("server.pem") + "\"\n}\n");
  EXPECT_TRUE(process_.start({"/usr/sbin/lighttpd", "-D", "-f", conf}, -1));
  for (int i = 0; i < 500 && !(accepts(http_port_) && accepts(https_port_));
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string Lighttpd::url(const std::string &path, bool tls) const {
  return (tls ? "https://127.0.0.1:" + std::to_string(https_port_)
              : "http://127.0.0.1:" + std::to_string(http_port_)) +
         path;
}

}  // namespace kavo::test
