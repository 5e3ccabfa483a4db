/*
 * Brings up lighttpd for a site description. conf_args turns the site into a command line for the
 * Python configuration writer; start() runs that writer, launches the server on the result and
 * polls until all its ports accept. The constructor that takes PEM texts builds a fixed site and
 * goes through the same start(). Messages from either step go to web.out in dir_, where failure()
 * finds them.
 */
#include "tests/support/lighttpd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/run_capture.h"

namespace kavo::test {

namespace {

// Repeats the flag for each pair: ".py" and "/usr/bin/python3" under --cgi add the two arguments
// "--cgi" and ".py=/usr/bin/python3".
void add_pairs(std::vector<std::string> *args, const char *flag,
               const std::vector<std::pair<std::string, std::string>> &pairs) {
  for (const auto &[name, value] : pairs)
    args->insert(args->end(), {flag, name + "=" + value});
}

std::string address_of(const LighttpdSite::Listener &l) {
  return l.address + ":" + std::to_string(l.port);
}

// The configuration writer's command line for site.
std::vector<std::string> conf_args(const std::string &out,
                                   const std::string &errorlog,
                                   const LighttpdSite &site) {
  std::vector<std::string> args = {"/usr/bin/python3",
                                   source_dir() + "/tools/lighttpd_conf.py",
                                   out,
                                   "--root",
                                   site.root,
                                   "--bind",
                                   site.bind,
                                   "--port",
                                   std::to_string(site.port),
                                   "--errorlog",
                                   errorlog};
  if (!site.upload_dir.empty())
    args.insert(args.end(), {"--upload-dir", site.upload_dir});
  add_pairs(&args, "--cgi", site.cgi);
  add_pairs(&args, "--mime", site.mime);
  add_pairs(&args, "--env", site.env);
  add_pairs(&args, "--local-env", site.local_env);
  add_pairs(&args, "--option", site.options);
  for (const auto &l : site.listeners) {
    // pem is tested first, so a listener without one is plain even when ca is set.
    if (l.pem.empty())
      args.insert(args.end(), {"--plain", address_of(l)});
    else if (l.ca.empty())
      args.insert(args.end(), {"--tls", address_of(l), l.pem});
    else
      args.insert(args.end(), {"--tls-verify", address_of(l), l.pem, l.ca});
  }
  return args;
}

bool all_accept(const LighttpdSite &site) {
  if (!accepts(site.port, site.bind.c_str())) return false;
  for (const auto &l : site.listeners)
    if (!accepts(l.port, l.address.c_str())) return false;
  return true;
}

}  // namespace

bool Lighttpd::start(const std::string &dir, const LighttpdSite &site) {
  // Set before anything can fail, because failure() builds its paths from it.
  dir_ = dir;
  const std::string conf = dir + "/lighttpd.conf";
  ProgramRun written =
      run_capture(conf_args(conf, dir + "/web-error.log", site));
  if (written.status != 0) {
    // The server never ran, so the writer's own errors take the place of its output for failure().
    write_file(dir + "/web.out", written.err);
    return false;
  }
  int out = open((dir + "/web.out").c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Both streams use one open file and so share its offset; neither overwrites the other's text.
  bool started =
      process_.start({"/usr/sbin/lighttpd", "-D", "-f", conf}, out, out);
  close(out);
  // Up to 500 pauses of 10 ms, about 5 seconds plus the time the checks take. The check after the
  // loop decides the result.
  for (int i = 0; started && i < 500 && !all_accept(site); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return started && all_accept(site);
}

std::string Lighttpd::failure() const {
  return read_file(dir_ + "/web.out") + read_file(dir_ + "/web-error.log");
}

Lighttpd::Lighttpd(const TempDir &dir, const std::string &cert_pem,
                   const std::string &key_pem)
    : www_(dir.file("www")), http_port_(free_port()), https_port_(free_port()) {
  mkdir(www_.c_str(), 0755);
  write_file(dir.file("server.pem"), cert_pem + key_pem);
  LighttpdSite site;
  site.root = www_;
  site.port = http_port_;
  site.upload_dir = dir.path();
  site.mime = {{".xml", "text/xml"}, {".bin", "application/octet-stream"}};
  site.cgi = {{".py", "/usr/bin/python3"}};
  // The empty last field is ca, which selects --tls, so no client certificate is asked for.
  site.listeners = {{"127.0.0.1", https_port_, dir.file("server.pem"), ""}};
  // A failed start is recorded as a test failure but does not throw, so the object still exists
  // and the test goes on.
  EXPECT_TRUE(start(dir.path(), site)) << failure();
}

// path is appended as it stands, so it must begin with a slash.
std::string Lighttpd::url(const std::string &path, bool tls) const {
  return (tls ? "https://127.0.0.1:" + std::to_string(https_port_)
              : "http://127.0.0.1:" + std::to_string(http_port_)) +
         path;
}

}  // namespace kavo::test
