#include "tests/support/testsupport.h"

#include "core/utilities.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace kavo::test {

namespace {

// The directories of Lifetime::kProcess.  A child forked from the process
// inherits the list but is not its owner: its exit leaves them alone.
struct ProcessDirs {
  std::mutex mutex;
  pid_t owner = getpid();
  std::vector<std::string> paths;
};

void remove_process_dirs();

ProcessDirs &process_dirs() {
  static ProcessDirs *dirs = [] {
    auto *d = new ProcessDirs;
    atexit(remove_process_dirs);
    return d;
  }();
  return *dirs;
}

void remove_process_dirs() {
  ProcessDirs &dirs = process_dirs();
  std::lock_guard lock(dirs.mutex);
  if (getpid() != dirs.owner) return;
  std::error_code ignored;
  for (const std::string &path : dirs.paths)
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

TempDir::TempDir(Lifetime lifetime) {
  const char *base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/kavo-test.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (lifetime == Lifetime::kProcess) {
    ProcessDirs &dirs = process_dirs();
    std::lock_guard lock(dirs.mutex);
    dirs.paths.push_back(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// The SysV objects of a top (the tree lock, the password slot) are keyed
// by ftok(path, project), which keeps only the low 16 bits of the inode:
// two temporary tops of tests running at the same time can get the same
// keys (ext4 gives them inodes 65536 apart), and one test would then read
// or remove the other's slot.  Each test process therefore keeps its SysV
// objects in an IPC namespace of its own, which its children (the programs
// under test) share and which takes whatever a test left behind with it.
// Without the right to make one (not root), keys stay shared as before.
void own_ipc_namespace() {
  static const bool done = unshare(CLONE_NEWIPC) == 0;
  (void)done;
}

}  // namespace

TempTopDir::TempTopDir() {
  own_ipc_namespace();
  if (const char *old = getenv("KAVOTOP")) {
    had_previous_ = true;
    previous_ = old;
  }
  setenv("KAVOTOP", dir_.path().c_str(), 1);
  UTIL_resetKavoTop();
}

TempTopDir::~TempTopDir() {
  if (had_previous_)
    setenv("KAVOTOP", previous_.c_str(), 1);
  else
    unsetenv("KAVOTOP");
  UTIL_resetKavoTop();
}

std::string TempTopDir::make_dir(const std::string &relative) const {
  std::string path = file(relative);
  std::filesystem::create_directories(path);
  return path;
}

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

bool accepts(int port, const char *address) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(address);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void append_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << contents;
}

void write_file(const std::string &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string source_dir() {
  const char *dir = getenv("KAVO_SOURCE_DIR");
  return dir ? dir : KAVO_SOURCE_DIR_DEFAULT;
}

std::vector<int> drain_reasons(ERRLIB_LIBRARY *library) {
  std::vector<int> reasons;
  int lib = ERRLIB_number(library);
  unsigned long code;
  while ((code = ERR_get_error()) != 0)
    if (ERR_GET_LIB(code) == lib) reasons.push_back(ERR_GET_REASON(code));
  return reasons;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

std::string hex(const unsigned char *data, size_t len) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace kavo::test
