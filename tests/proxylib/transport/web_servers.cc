/*
 * Starts the scripted peer as a child process, learns its port from the first line it prints, and
 * builds loopback URLs from that.
 */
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

// The peer prints its port on a pipe once it listens.
HttpPeer::HttpPeer(const std::string &cert, const std::string &key, int port) {
  std::vector<std::string> args = {
      "/usr/bin/python3",
      source_dir() + "/tests/proxylib/transport/http_peer.py"};
  if (!cert.empty()) args.insert(args.end(), {cert, key});
  // Arguments are positional, so the port can only follow a certificate and key.
  if (!cert.empty() && port != 0) args.push_back(std::to_string(port));
  std::string line = process_.start_and_read_line(args);
  // atoi yields 0 for a line without a number, which the check below reports.
  port_ = atoi(line.c_str());
  EXPECT_GT(port_, 0);
}

std::string HttpPeer::url(const std::string &path, bool tls) const {
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(port_) + path;
}

}  // namespace kavo::test
