#include "tests/support/nsrun.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kavo::test {
namespace {

// State of the namespaces this process set up (only ever in the child).
struct Namespaces {
  bool active = false;
  std::string staging;                // a tmpfs private to the namespaces
  int layers = 0;                     // overlays made so far
  std::vector<std::string> overlaid;  // directories covered by an overlay
  std::vector<std::string> bound;     // targets of earlier binds
};
Namespaces ns;

bool fail(const std::string &what) {
  fprintf(stderr, "nsrun: %s: %s\n", what.c_str(), strerror(errno));
  return false;
}

bool write_text(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path);
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) return fail("write " + path);
  return true;
}

// Without root, a user namespace in which we are root does the same job.
bool enter_namespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) return true;
  if (errno != EPERM || geteuid() == 0) return fail("unshare");
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) < 0)
    return fail("unshare with a user namespace");
  return write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("socket");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) fail("bringing up lo");
  close(s);
  return ok;
}

std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool is_under(const std::string &path, const std::string &dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Mount points in /proc/self/mountinfo write blanks and such as \ooo.
std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mounts directly below dir (nested ones come along with them).
std::vector<std::string> submounts(const std::string &dir) {
  std::vector<std::string> all;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    std::string path = unescape(mount_point);
    if (is_under(path, dir)) all.push_back(path);
  }
  std::vector<std::string> top;
  for (const std::string &path : all) {
    bool nested = false;
    for (const std::string &other : all)
      if (is_under(path, other)) nested = true;
    bool seen = false;
    for (const std::string &t : top)
      if (t == path) seen = true;
    if (!nested && !seen) top.push_back(path);
  }
  return top;
}

bool make_node(const std::string &path, bool directory) {
  if (directory) return mkdir(path.c_str(), 0755) == 0 || fail("mkdir " + path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create " + path);
  close(fd);
  return true;
}

// Covers dir with an overlay whose upper layer is in the staging tmpfs, so
// that new entries in it exist only inside the namespaces.
bool overlay(const std::string &dir) {
  if (dir.find_first_of(",:\\") != std::string::npos) {
    errno = EINVAL;
    return fail("overlay on " + dir);
  }
  std::string layer = ns.staging + "/" + std::to_string(++ns.layers);
  std::string upper = layer + "/upper", work = layer + "/work",
              keep = layer + "/keep";
  for (const std::string &d : {layer, upper, work, keep})
    if (!make_node(d, true)) return false;
  // An overlay shows only the directory's own file system, so its
  // submounts (/dev/pts, /dev/shm...) are kept aside and moved back.
  std::vector<std::string> subs = submounts(dir);
  std::vector<std::string> kept;
  for (size_t i = 0; i < subs.size(); ++i) {
    struct stat st;
    if (stat(subs[i].c_str(), &st) < 0) return fail("stat " + subs[i]);
    std::string spot = keep + "/" + std::to_string(i);
    if (!make_node(spot, S_ISDIR(st.st_mode))) return false;
    if (mount(subs[i].c_str(), spot.c_str(), nullptr, MS_BIND | MS_REC,
              nullptr) < 0)
      return fail("keeping " + subs[i]);
    kept.push_back(spot);
  }
  std::string data =
      "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", dir.c_str(), "overlay", 0, data.c_str()) < 0)
    return fail("overlay on " + dir);
  for (size_t i = 0; i < subs.size(); ++i)
    if (mount(kept[i].c_str(), subs[i].c_str(), nullptr, MS_MOVE, nullptr) < 0)
      return fail("restoring " + subs[i]);
  ns.overlaid.push_back(dir);
  return true;
}

bool writable_here(const std::string &dir) {
  for (const std::string &o : ns.overlaid)
    if (dir == o || is_under(dir, o)) return true;
  return false;
}

// Makes target (and missing parents) inside the namespaces only.
bool make_missing(const std::string &target, bool directory) {
  std::vector<std::string> missing = {target};
  std::string existing = parent_of(target);
  struct stat st;
  while (lstat(existing.c_str(), &st) < 0) {
    if (existing == "/") return fail("no parent of " + target);
    missing.push_back(existing);
    existing = parent_of(existing);
  }
  if (!writable_here(existing)) {
    if (existing == "/") {
      errno = EINVAL;
      return fail("will not overlay / for " + target);
    }
    if (!overlay(existing)) return false;
  }
  for (size_t i = missing.size(); i-- > 0;)
    if (!make_node(missing[i], i != 0 || directory)) return false;
  return true;
}

// Moves the calling process into fresh namespaces with loopback up, mounts
// private to them and the staging tmpfs (made on the host by the caller)
// mounted over staging.
bool set_up_namespaces(const std::string &staging) {
  bool ready =
      enter_namespaces() &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      loopback_up() &&
      mount("tmpfs", staging.c_str(), "tmpfs", 0, "mode=0700") == 0;
  if (!ready) return fail("setting up the namespaces");
  ns.active = true;
  ns.staging = staging;
  return true;
}

std::string new_staging_dir() {
  const char *base = getenv("TMPDIR");
  std::string staging =
      std::string(base && *base ? base : "/tmp") + "/kavo-ns.XXXXXX";
  if (!mkdtemp(staging.data())) {
    fail("mkdtemp");
    return "";
  }
  return staging;
}

// The in-place namespaces end with the process; the staging directory on
// the host is left empty and removed here.
void remove_staging() {
  umount2(ns.staging.c_str(), MNT_DETACH);
  rmdir(ns.staging.c_str());
}

}  // namespace

bool enter_namespaces_in_place() {
  if (ns.active) return true;
  std::string staging = new_staging_dir();
  if (staging.empty()) return false;
  if (!set_up_namespaces(staging)) {
    rmdir(staging.c_str());
    return false;
  }
  atexit(remove_staging);
  return true;
}

bool bind_over(const std::string &source, const std::string &target) {
  if (!ns.active) {
    errno = EPERM;
    return fail("bind_over outside the namespaces");
  }
  if (target.empty() || target[0] != '/') {
    errno = EINVAL;
    return fail("target " + target);
  }
  struct stat src, dst;
  if (stat(source.c_str(), &src) < 0) return fail("stat " + source);
  if (lstat(target.c_str(), &dst) < 0 &&
      !make_missing(target, S_ISDIR(src.st_mode)))
    return false;
  // A second bind over the same target replaces the first: stacked on it,
  // it would pin the first source, which then could not be deleted.
  // Each target is listed once, so a third bind unmounts only the second.
  auto earlier = std::find(ns.bound.begin(), ns.bound.end(), target);
  if (earlier != ns.bound.end()) {
    if (umount2(target.c_str(), MNT_DETACH) < 0)
      return fail("unmounting " + target);
    ns.bound.erase(earlier);
  }
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) < 0)
    return fail("bind " + source + " over " + target);
  ns.bound.push_back(target);
  return true;
}

int run_in_namespaces(const NamespaceOptions &options,
                      const std::function<int()> &body) {
  std::string staging = new_staging_dir();
  if (staging.empty()) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
    rmdir(staging.c_str());
    return -1;
  }
  if (pid == 0) {
    bool ready = set_up_namespaces(staging);
    if (ready)
      for (const Bind &b : options.binds)
        if (!(ready = bind_over(b.source, b.target))) break;
    int code = ready ? body() : kNamespaceSetupFailed;
    fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The tmpfs was mounted only inside; on the host the directory is empty.
  rmdir(staging.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace kavo::test
