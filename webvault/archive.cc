#include "webvault/archive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/semlock.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/security/securelog.h"

namespace {

using kavo::Fd;

constexpr mode_t kTempDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kRotateWaitSeconds = 5;
constexpr std::string_view kGzSuffix = ".gz";
// A file being written by a compression or expansion; never the only copy.
constexpr std::string_view kPartSuffix = ".part";
constexpr size_t kChunk = 64 * 1024;
// zlib's window bits plus 16: gzip framing.
constexpr int kGzipWindowBits = 15 + 16;

LCK *g_archive_lock = nullptr;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// The top directory + relative, or "" with the failure queued.
std::string top_path(const char *relative, int function,
                     kavo::err::Site at = {}) {
  char buf[PATH_MAX];
  if (!UTIL_appendTopDir(buf, sizeof buf, relative)) {
    ERR_ARCH_error(function, ARCH_R_UTIL_APPEND_TOP_DIR_FAILED, at.file,
                   at.line);
    return "";
  }
  return buf;
}

// The log's directory and the name of its current file.
struct LogBase {
  std::string dir;
  std::string name;
  std::string path(std::string_view entry) const {
    return dir + "/" + std::string(entry);
  }
  std::string rotated(long number) const {
    return path(name + "." + std::to_string(number));
  }
};

bool log_base(const char *relative, LogBase *out) {
  std::string path = top_path(relative, ARCH_F_DOAPPEND);
  if (path.empty()) return false;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size())
    return KAVO_FAIL(false, ARCHerr(ARCH_F_LOG_READDIR,
                                    ARCH_R_INVALID_LOGFILE_PATH_DEFINED));
  out->dir = path.substr(0, slash);
  out->name = path.substr(slash + 1);
  return true;
}

// The host's log: the central log daemon's on a central server, chaind's
// otherwise (also when the host type cannot be told).
bool host_log_base(LogBase *out) {
  int secure = ARCH_isSecureProxy();
  if (secure < 0) ERR_clear_error();
  return log_base(secure == 0 ? ARCH_CENTRAL_LOG : ARCH_PROXY_LOG, out);
}

// The number of a rotated file: the name is exactly the log's name, "."
// and decimal digits without a leading zero, within int.  -1 otherwise.
long rotated_number(std::string_view entry, std::string_view base) {
  if (entry.size() < base.size() + 2 || entry.substr(0, base.size()) != base ||
      entry[base.size()] != '.')
    return -1;
  std::string_view digits = entry.substr(base.size() + 1);
  if (digits.size() > 1 && digits[0] == '0') return -1;
  int number = -1;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return number;
}

kavo::DirPtr open_dir(const std::string &dir, int function,
                      kavo::err::Site at = {}) {
  kavo::DirPtr d(opendir(dir.c_str()));
  if (!d) {
    UTIL_systemError(SYS_F_OPENDIR, errno, ("dir=" + dir).c_str(), at.file,
                     at.line);
    ERR_ARCH_error(function, ARCH_R_FAILED_TO_OPEN_LOGDIR, at.file, at.line);
  }
  return d;
}

// Every name of the directory but "." and "..".
bool read_names(const std::string &dir, int function,
                std::vector<std::string> *names) {
  kavo::DirPtr d = open_dir(dir, function);
  if (!d) return false;
  errno = 0;
  while (dirent *e = readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names->emplace_back(n);
    errno = 0;
  }
  if (errno != 0)
    return KAVO_FAIL(false, SYSerrPath(SYS_F_READDIR, errno, dir.c_str()));
  return true;
}

struct Rotated {
  long number;
  std::string name;
  long long size;
};

// The rotated files of the log, oldest (highest number) first.  Only
// regular files count: a link or directory that bears such a name is not
// a log the daemon wrote.
bool list_rotated(const LogBase &base, std::vector<Rotated> *out) {
  std::vector<std::string> names;
  if (!read_names(base.dir, ARCH_F_DO_OPENDIR, &names)) return false;
  for (std::string &n : names) {
    long number = rotated_number(n, base.name);
    if (number < 0) continue;
    struct stat st;
    if (lstat(base.path(n).c_str(), &st) != 0) {
      SYSerrPath(SYS_F_STAT, errno, base.path(n).c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    out->push_back({number, std::move(n), static_cast<long long>(st.st_size)});
  }
  std::sort(out->begin(), out->end(), [](const Rotated &a, const Rotated &b) {
    return a.number > b.number;
  });
  return true;
}

long largest_number(const std::vector<Rotated> &files) {
  return files.empty() ? -1 : files.front().number;
}

// link, then unlink of the old name: the target is never overwritten.
bool move_file(const std::string &from, const std::string &to) {
  std::string names = from + " -> " + to;
  if (link(from.c_str(), to.c_str()) != 0)
    return KAVO_FAIL(false, SYSerrPath(SYS_F_LINK, errno, names.c_str()));
  if (unlink(from.c_str()) != 0)
    return KAVO_FAIL(false, SYSerrPath(SYS_F_UNLINK, errno, names.c_str()));
  return true;
}

bool sync_dir(const std::string &dir) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0)
    return KAVO_FAIL(false, SYSerrPath(SYS_F_OPEN, errno, dir.c_str()));
  return true;
}

// ---- Compression in this process: no shell, no outside program, and the
// output is private from its creation. ----

// Streams from into a new file to (exclusive, private) through a zlib
// stream, and syncs it.  A failure (a full disk among them) removes what
// was written of to and leaves from as it was.
class ZStream {
 public:
  explicit ZStream(bool deflating) : deflating_(deflating) {
    ok_ = deflating
              ? deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED,
                             kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK
              : inflateInit2(&z_, kGzipWindowBits) == Z_OK;
  }
  ~ZStream() {
    if (ok_) deflating_ ? deflateEnd(&z_) : inflateEnd(&z_);
  }
  ZStream(const ZStream &) = delete;
  ZStream &operator=(const ZStream &) = delete;

  // Feeds in (finish: the last piece) and writes what comes out to fd.
  // 1 more to come, 0 stream ended, -1 failure (errno set, or EINVAL for
  // bad data).
  int pump(const unsigned char *in, size_t len, bool finish, int fd) {
    z_.next_in = const_cast<unsigned char *>(in);
    z_.avail_in = static_cast<uInt>(len);
    unsigned char out[kChunk];
    for (;;) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      int r = deflating_ ? deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH)
                         : inflate(&z_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
        return errno = EINVAL, -1;
      size_t have = sizeof out - z_.avail_out;
      if (have && !UTIL_writeAll(fd, out, have)) return -1;
      if (r == Z_STREAM_END) return 0;
      if (z_.avail_out != 0 && z_.avail_in == 0) return 1;
      if (r == Z_BUF_ERROR && have == 0) return 1;
    }
  }
  bool ok() const { return ok_; }

 private:
  z_stream z_{};
  bool deflating_;
  bool ok_ = false;
};

bool transcode(const std::string &from, const std::string &to, bool deflating,
               int function, int reason, kavo::err::Site at = {}) {
  auto fail = [&](int err, const std::string &path) {
    UTIL_systemError(err == EINVAL ? SYS_F_READ : SYS_F_WRITE, err,
                     path.c_str(), at.file, at.line);
    ERR_ARCH_error(function, reason, at.file, at.line);
    ERR_add_error_data(2, "file=", from.c_str());
    unlink(to.c_str());
    return false;
  };
  Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in)
    return KAVO_FAIL(
        false,
        UTIL_systemError(SYS_F_OPEN, errno, from.c_str(), at.file, at.line),
        ERR_ARCH_error(function, reason, at.file, at.line));
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              kFileMode));
  if (!out)
    return KAVO_FAIL(
        false,
        UTIL_systemError(SYS_F_OPEN, errno, to.c_str(), at.file, at.line),
        ERR_ARCH_error(function, reason, at.file, at.line));
  ZStream z(deflating);
  if (!z.ok()) return fail(ENOMEM, to);
  unsigned char buf[kChunk];
  int state = 1;
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, from);
    if (n == 0 && !deflating) break;
    state = z.pump(buf, static_cast<size_t>(n), n == 0, out.get());
    if (state < 0) return fail(errno, to);
    if (state == 0 || n == 0) break;
  }
  // A compressed file that ends before its stream does is damaged.
  if (!deflating && state != 0) return fail(EINVAL, from);
  if (fsync(out.get()) != 0) return fail(errno, to);
  if (close(out.release()) != 0) return fail(errno, to);
  return true;
}

bool gzip_file(const std::string &from, const std::string &to) {
  return transcode(from, to, true, ARCH_F_MOVE_LOGS,
                   ARCH_R_EXECUTED_PROGRAM_GZIP_FAILED);
}

// Expands name.gz into name through a partial file, so that a name without
// ".gz" is always complete.
bool gunzip_file(const std::string &gz, const std::string &to) {
  std::string part = to + std::string(kPartSuffix);
  if (!transcode(gz, part, false, ARCH_F_MOVE_BACK,
                 ARCH_R_EXECUTED_PROGRAM_GUNZIP_FAILED))
    return false;
  if (link(part.c_str(), to.c_str()) != 0 || unlink(part.c_str()) != 0 ||
      unlink(gz.c_str()) != 0) {
    SYSerrPath(SYS_F_LINK, errno, to.c_str());
    ARCHerr(ARCH_F_MOVE_BACK, ARCH_R_EXECUTED_PROGRAM_GUNZIP_FAILED);
    unlink(part.c_str());
    return false;
  }
  return true;
}

// ---- Locks ----

class RotationLock {
 public:
  bool take(int function, kavo::err::Site at = {}) {
    held_ = SLOG_rotateLock() == 1;
    if (!held_)
      ERR_ARCH_error(function, ARCH_R_FAILED_TO_LOCK_LOGFILES, at.file,
                     at.line);
    return held_;
  }
  bool release(int function, kavo::err::Site at = {}) {
    if (!held_) return true;
    held_ = false;
    if (SLOG_rotateUnlock() == 1) return true;
    return KAVO_FAIL(false,
                     ERR_ARCH_error(function, ARCH_R_FAILED_TO_UNLOCK_LOGFILES,
                                    at.file, at.line));
  }
  ~RotationLock() {
    if (held_) SLOG_rotateUnlock();
  }

 private:
  bool held_ = false;
};

// The SysV error behind a failed try-lock was "would wait".
bool lock_was_busy() {
  for (const kavo::err::Entry &e : kavo::err::snapshot())
    if (ERR_GET_LIB(e.code) == ERR_LIB_SYS && ERR_GET_REASON(e.code) == EAGAIN)
      return true;
  return false;
}

// ---- Moving back ----

// Moves the files of the temporary directory (those named in only, when
// given) back into the log directory: compressed ones expanded first, each
// rotated name numbered k + N + 1 where N is the largest number now in the
// log directory, since everything in the temporary directory is older
// than what rotated meanwhile.  Without only, the directory is removed
// when it is empty.  Runs under the rotation lock.  1 success, 0 failure
// (a missing directory is queued unless tolerated), -1 the directory is
// missing and tolerated.
int move_back(const LogBase &base, bool tolerate_missing,
              const std::set<std::string> *only) {
  std::vector<Rotated> present;
  if (!list_rotated(base, &present)) return 0;
  const long n = largest_number(present);
  std::string temp = top_path(ARCH_TEMP_DIR, ARCH_F_MOVE_BACK);
  if (temp.empty()) return 0;
  std::vector<std::string> names;
  struct stat st;
  if (lstat(temp.c_str(), &st) != 0 && errno == ENOENT && tolerate_missing)
    return -1;
  if (!read_names(temp, ARCH_F_MOVE_BACK, &names)) return 0;
  bool ok = true;
  auto path = [&](const std::string &name) { return temp + "/" + name; };
  std::vector<std::string> plain;
  for (const std::string &name : names) {
    if (only && !only->count(name)) continue;
    if (ends_with(name, kPartSuffix)) {
      unlink(path(name).c_str());
      continue;
    }
    if (!ends_with(name, kGzSuffix)) {
      plain.push_back(name);
      continue;
    }
    std::string expanded = name.substr(0, name.size() - kGzSuffix.size());
    // The original still there means the compression never finished.
    if (access(path(expanded).c_str(), F_OK) == 0) {
      unlink(path(name).c_str());
    } else if (gunzip_file(path(name), path(expanded))) {
      plain.push_back(expanded);
    } else {
      ok = false;  // stays compressed in the temporary directory
    }
  }
  for (const std::string &name : plain) {
    long k = rotated_number(name, base.name);
    std::string target = base.path(name);
    if (k >= 0) {
      if (k + n + 1 > INT_MAX) {
        ok = false;
        ARCHerr(ARCH_F_MOVE_BACK, ARCH_R_FAILED_TO_MOVE_BACK_LOGFILE);
        continue;
      }
      target = base.rotated(k + n + 1);
    }
    if (!move_file(path(name), target)) {
      ok = false;
      ARCHerr(ARCH_F_MOVE_BACK, ARCH_R_FAILED_TO_MOVE_BACK_LOGFILE);
    }
  }
  if (!only && rmdir(temp.c_str()) != 0) {
    SYSerrPath(SYS_F_RMDIR, errno, temp.c_str());
    ARCHerr(ARCH_F_MOVE_BACK, ARCH_R_FAILED_TO_DELETE_TEMP_DIR);
    ok = false;
  }
  if (!sync_dir(base.dir)) ok = false;
  return ok ? 1 : 0;
}

int internal_restore(bool tolerate_missing, bool release_archive_lock) {
  int result = 0;
  LogBase base;
  RotationLock lock;
  if (!host_log_base(&base)) {
    result = -1;
  } else if (!lock.take(ARCH_F_INTERNALRESTORELOGS)) {
    result = -1;
  } else {
    if (move_back(base, tolerate_missing, nullptr) == 0) result = -1;
    if (!lock.release(ARCH_F_INTERNALRESTORELOGS)) result = -1;
  }
  if (release_archive_lock && ARCH_unlock() != 0) result = -1;
  return result;
}

// ---- Forced rotation ----

// The pid in a pid file under the top directory, -1 when none.
long read_pid(const char *relative) {
  std::string path = top_path(relative, ARCH_F_READPID);
  if (path.empty()) return -1;
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return -1;
  long pid = -1;
  if (fscanf(f, " %ld", &pid) != 1) pid = -1;
  fclose(f);
  return pid;
}

// Whether pid is a running process of that program: a stale pid file may
// name any process by now.
bool process_is(long pid, const char *program) {
  std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  FILE *f = fopen(comm.c_str(), "re");
  if (!f) return false;
  char name[64] = "";
  bool same = fgets(name, sizeof name, f) != nullptr;
  fclose(f);
  name[strcspn(name, "\n")] = '\0';
  return same && strcmp(name, program) == 0;
}

// SIGHUP to the daemon of the pid file; the pid, or -1 when it was not
// signalled.
long send_sig(const char *pid_file, const char *program) {
  long pid = read_pid(pid_file);
  if (pid <= 0 || !process_is(pid, program)) return -1;
  if (kill(static_cast<pid_t>(pid), SIGHUP) != 0)
    return KAVO_FAIL(
        -1, SYSerr(SYS_F_KILL, errno),
        ARCHerr(ARCH_F_SENDSIG, ARCH_R_FAILED_TO_SEND_SIGNAL_FOR_ROTATING),
        KAVO_DATA(program, " with pid=" + std::to_string(pid)));
  return pid;
}

bool force_rotate() {
  long chaind = send_sig(ARCH_CHAIND_PID_FILE, "chaind");
  long hub = send_sig(ARCH_HUBRECORDER_PID_FILE, "hubrecorder");
  if (chaind > 0 && hub > 0)
    return KAVO_FAIL(false,
                     ARCHerr(ARCH_F_FORCEROTATE,
                             ARCH_R_CHAIND_AND_HUBRECORDER_BOTH_RUNNING));
  // Nobody to wait for when no daemon was asked.
  if (chaind > 0 || hub > 0) sleep(kRotateWaitSeconds);
  return true;
}

// ---- Separation ----

// What one run took: the files in the temporary directory, oldest first.
struct Taken {
  std::vector<Rotated> files;
  long long total = 0;
};

// Under the rotation lock: the oldest rotated files within the limit
// (none when limit is 0) move into a new private temporary directory.
bool take_files(const LogBase &base, const std::string &temp, long long limit,
                Taken *taken) {
  std::vector<Rotated> all;
  if (!list_rotated(base, &all))
    return KAVO_FAIL(false,
                     ARCHerr(ARCH_F_LOG_LIST, ARCH_R_LISTING_LOGFILES_FAILED));
  for (Rotated &r : all) {
    if (limit > 0 && taken->total + r.size > limit) break;
    taken->total += r.size;
    taken->files.push_back(std::move(r));
  }
  if (taken->files.empty())
    return KAVO_FAIL(
        false, ARCHerr(ARCH_F_ARCH_SEPARATELOGS, ARCH_R_NOTHING_TO_ARCHIVE));
  if (mkdir(temp.c_str(), kTempDirMode) != 0)
    return KAVO_FAIL(
        false, SYSerrPath(SYS_F_MKDIR, errno, ("dir=" + temp).c_str()),
        ARCHerr(ARCH_F_MOVE_LOGS, ARCH_R_MOVING_LOGS_TO_TEMP_DIR_FAILED));
  // Still under the rotation lock: the old names are free.
  auto roll_back = [&] {
    for (const Rotated &r : taken->files)
      if (access((temp + "/" + r.name).c_str(), F_OK) == 0)
        move_file(temp + "/" + r.name, base.path(r.name));
    rmdir(temp.c_str());
    return KAVO_FAIL(false, ARCHerr(ARCH_F_MOVE_LOGS,
                                    ARCH_R_MOVING_LOGS_TO_TEMP_DIR_FAILED));
  };
  for (const Rotated &r : taken->files) {
    // Private from here on, whatever mode the log had.
    std::string moved = temp + "/" + r.name;
    if (!move_file(base.path(r.name), moved)) return roll_back();
    if (chmod(moved.c_str(), kFileMode) != 0)
      return KAVO_FAIL(roll_back(),
                       SYSerrPath(SYS_F_FCHMOD, errno, moved.c_str()));
  }
  if (!sync_dir(base.dir) || !sync_dir(temp)) return roll_back();
  return true;
}

// Outside the rotation lock (chaind never looks into the temporary
// directory): compresses the taken files oldest first while they fit the
// limit.  The originals go only once every compressed copy is on disk;
// files that do not fit go back to the log directory.  On failure the
// compressed copies are removed and every original stays in place.
bool compress_taken(const LogBase &base, const std::string &temp,
                    long long limit, Taken *taken) {
  std::vector<std::string> done;
  long long total = 0;
  size_t fit = taken->files.size();
  auto undo = [&] {
    for (const std::string &n : done) unlink((temp + "/" + n + ".gz").c_str());
    return false;
  };
  for (size_t i = 0; i < taken->files.size(); ++i) {
    const std::string from = temp + "/" + taken->files[i].name;
    const std::string to = from + std::string(kGzSuffix);
    if (!gzip_file(from, to)) return undo();
    struct stat st;
    if (lstat(to.c_str(), &st) != 0) {
      SYSerrPath(SYS_F_STAT, errno, to.c_str());
      unlink(to.c_str());
      return undo();
    }
    if (limit > 0 && total + st.st_size > limit) {
      unlink(to.c_str());
      fit = i;
      break;
    }
    total += st.st_size;
    done.push_back(taken->files[i].name);
  }
  if (!sync_dir(temp)) return undo();
  if (fit < taken->files.size()) {
    std::set<std::string> rest;
    for (size_t i = fit; i < taken->files.size(); ++i)
      rest.insert(taken->files[i].name);
    RotationLock lock;
    if (!lock.take(ARCH_F_MOVE_LOGS) || move_back(base, false, &rest) != 1 ||
        !lock.release(ARCH_F_MOVE_LOGS))
      return undo();
    taken->files.resize(fit);
  }
  for (const std::string &n : done) unlink((temp + "/" + n).c_str());
  taken->total = total;
  return true;
}

// The error data that names the signal that ended a script.
std::string signal_data(int sig) {
  return " (sig=" + std::to_string(sig) + ")";
}

}  // namespace

extern "C" {

char *strdupcat(const char *a, const char *b, const char *c) {
  KAVO_REQUIRE("strdupcat", a && b && c);
  std::string s = std::string(a) + b + c;
  char *copy = UTIL_strdup(s.c_str());
  if (!copy) ARCHerr(ARCH_F_MSK_NEW, ARCH_R_STRDUPCAT_FAILED);
  return copy;
}

int ARCH_isSecureProxy(void) {
  std::string path = top_path(ARCH_HOST_TYPE_FILE, ARCH_F_ARCH_ISSECUREPROXY);
  if (path.empty())
    return KAVO_FAIL(-1, ARCHerr(ARCH_F_ARCH_ISSECUREPROXY,
                                 ARCH_R_SERVER_TYPE_FILE_MISSING));
  size_t slash = path.rfind('/');
  size_t len = 0;
  char *text = KTREE_readFileContents(path.substr(0, slash).c_str(),
                                      path.c_str() + slash + 1, &len);
  if (!text)
    return KAVO_FAIL(-1, ARCHerr(ARCH_F_ARCH_ISSECUREPROXY,
                                 ARCH_R_FAILED_TO_READ_SERVER_TYPE_FILE));
  std::string type(text, strnlen(text, len));
  OPENSSL_free(text);
  type.resize(type.find('\n') == std::string::npos ? type.size()
                                                   : type.find('\n'));
  if (strcasecmp(type.c_str(), "proxy") == 0) return 1;
  if (strcasecmp(type.c_str(), "central") == 0) return 0;
  return KAVO_FAIL(
      -1, ARCHerr(ARCH_F_ARCH_ISSECUREPROXY, ARCH_R_UNKNOWN_SERVER_TYPE),
      KAVO_DATA(type));
}

int ARCH_lock(void) {
  if (!g_archive_lock) {
    std::string dir = top_path(ARCH_LOCK_DIR, ARCH_F_ARCH_LOCK);
    if (dir.empty()) return -1;
    key_t key = ftok(dir.c_str(), ARCH_LOCK_PROJECT);
    if (key == static_cast<key_t>(-1))
      return KAVO_FAIL(
          -1, SYSerrPath(SYS_F_FTOK, errno, dir.c_str()),
          ARCHerr(ARCH_F_ARCH_LOCK, ARCH_R_FAILED_TO_GET_ARCHIVING_LOCK_KEY));
    g_archive_lock = LCK_new(key, getgid());
    if (!g_archive_lock) return -1;
  }
  if (LCK_tryWriteLock(g_archive_lock)) return 0;
  int result = lock_was_busy() ? -2 : -1;
  ARCHerr(ARCH_F_ARCH_LOCK, ARCH_R_FAILED_TO_LOCK_ARCHIVING_SYSTEM);
  return result;
}

int ARCH_unlock(void) {
  if (!g_archive_lock || LCK_writeLevels(g_archive_lock) == 0) return 0;
  if (LCK_unlock(g_archive_lock)) return 0;
  return KAVO_FAIL(-1, ARCHerr(ARCH_F_ARCH_UNLOCK,
                               ARCH_R_FAILED_TO_UNLOCK_ARCHIVING_SYSTEM));
}

int ARCH_separateLogs(long long *total, int force_rotate_flag,
                      long long size_limit, int gzip) {
  int secure = ARCH_isSecureProxy();
  if (secure < 0)
    return KAVO_FAIL(-1, ARCHerr(ARCH_F_ARCH_SEPARATELOGS,
                                 ARCH_R_COULD_NOT_GET_SERVER_TYPE));
  if (force_rotate_flag && !force_rotate()) return -1;
  if (ARCH_lock() != 0) return -1;
  // Files left by an interrupted run go back first, in order.
  internal_restore(true, false);

  LogBase base;
  std::string temp = top_path(ARCH_TEMP_DIR, ARCH_F_MOVE_LOGS);
  Taken taken;
  bool ok = !temp.empty() &&
            log_base(secure ? ARCH_PROXY_LOG : ARCH_CENTRAL_LOG, &base);
  if (ok) {
    RotationLock lock;
    if (!lock.take(ARCH_F_ARCH_SEPARATELOGS)) {
      ok = false;
    } else {
      ok = take_files(base, temp, gzip ? 0 : size_limit, &taken);
      if (!lock.release(ARCH_F_ARCH_SEPARATELOGS) && ok) {
        internal_restore(false, false);
        ok = false;
      }
    }
  }
  if (ok && gzip && !compress_taken(base, temp, size_limit, &taken)) {
    internal_restore(false, false);
    ok = false;
  }
  if (ok && taken.files.empty()) {
    internal_restore(false, false);
    ARCHerr(ARCH_F_ARCH_SEPARATELOGS, ARCH_R_NOTHING_TO_ARCHIVE);
    ok = false;
  }
  if (!ok) {
    ARCH_unlock();
    return -1;
  }
  if (total) *total = taken.total;
  return 0;
}

int ARCH_launchScriptWithin(const char *const argv[], int timeout_seconds) {
  KAVO_REQUIRE("ARCH_launchScript", argv && argv[0]);
  std::string path = top_path(argv[0], ARCH_F_ARCH_LAUNCHSCRIPT);
  if (path.empty()) return -1;
  std::vector<const char *> args(argv, argv + 1);
  args[0] = path.c_str();
  for (const char *const *a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  // The script's output joins ours; it reads nothing.
  UTIL_CHILD_FDS fds = {-1, STDERR_FILENO, STDERR_FILENO};
  pid_t pid = UTIL_spawn(args.data(), nullptr, &fds);
  if (pid < 0) {
    int err = ERR_GET_REASON(ERR_peek_last_error());
    return KAVO_FAIL(-1,
                     ARCHerr(ARCH_F_ARCH_LAUNCHSCRIPT,
                             err == EACCES   ? ARCH_R_EXECUTION_NOT_ALLOWED
                             : err == ENOENT ? ARCH_R_PROGRAM_NOT_FOUND
                                             : ARCH_R_PROGRAM_EXECUTION_FAILED),
                     KAVO_DATA(path));
  }
  constexpr int F = ARCH_F_ARCH_LAUNCHSCRIPT;
  int status = 0;
  // A script that outlived its time was killed.
  if (!UTIL_waitChild(pid, timeout_seconds, &status))
    return KAVO_FAIL(-1, ARCHerr(F, ARCH_R_SCRIPT_TERMINATED_BY_SIGNAL),
                     KAVO_DATA(path, signal_data(SIGKILL)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFEXITED(status))
    return KAVO_FAIL(
        WEXITSTATUS(status), ARCHerr(F, ARCH_R_SCRIPT_RETURNED_ERROR),
        KAVO_DATA(path, " (ret=" + std::to_string(WEXITSTATUS(status)) + ")"));
  return KAVO_FAIL(-1, ARCHerr(F, ARCH_R_SCRIPT_TERMINATED_BY_SIGNAL),
                   KAVO_DATA(path, signal_data(WTERMSIG(status))));
}

int ARCH_launchScript(const char *const argv[]) {
  return ARCH_launchScriptWithin(argv, -1);
}

int ARCH_restoreLogs(void) { return internal_restore(false, true); }

int ARCH_removeTemp(int tolerate_missing) {
  std::string temp = top_path(ARCH_TEMP_DIR, ARCH_F_ARCH_REMOVETEMP);
  if (temp.empty()) return -1;
  struct stat st;
  if (lstat(temp.c_str(), &st) != 0 && errno == ENOENT) {
    if (!tolerate_missing) SYSerrPath(SYS_F_OPENDIR, ENOENT, temp.c_str());
    return -1;
  }
  std::vector<std::string> names;
  if (!read_names(temp, ARCH_F_ARCH_REMOVETEMP, &names)) return -1;
  for (const std::string &n : names) {
    std::string path = temp + "/" + n;
    if (unlink(path.c_str()) != 0)
      return KAVO_FAIL(
          -1, SYSerrPath(SYS_F_UNLINK, errno, path.c_str()),
          ARCHerr(ARCH_F_ARCH_REMOVETEMP, ARCH_R_FAILED_TO_DELETE_LOGFILE));
  }
  if (rmdir(temp.c_str()) != 0)
    return KAVO_FAIL(
        -1, SYSerrPath(SYS_F_RMDIR, errno, temp.c_str()),
        ARCHerr(ARCH_F_ARCH_REMOVETEMP, ARCH_R_FAILED_TO_DELETE_TEMP_DIR));
  return 0;
}

long long ARCH_getLogsSize(int with_current) {
  int secure = ARCH_isSecureProxy();
  if (secure < 0)
    return KAVO_FAIL(
        -1, ARCHerr(ARCH_F_ARCH_GETLOGSSIZE, ARCH_R_COULD_NOT_GET_SERVER_TYPE));
  if (ARCH_lock() != 0) return -1;
  long long total = 0;
  LogBase base;
  std::vector<Rotated> files;
  bool ok = log_base(secure ? ARCH_PROXY_LOG : ARCH_CENTRAL_LOG, &base);
  if (ok && with_current) {
    struct stat st;
    std::string current = base.path(base.name);
    if (stat(current.c_str(), &st) == 0)
      total += st.st_size;
    else if (errno != ENOENT)
      ok = KAVO_FAIL(false, SYSerrPath(SYS_F_STAT, errno, current.c_str()));
  }
  if (ok && !list_rotated(base, &files))
    ok = KAVO_FAIL(false, ARCHerr(ARCH_F_ARCH_GETLOGSSIZE,
                                  ARCH_R_LISTING_LOGFILES_FAILED));
  for (const Rotated &r : files) total += r.size;
  ARCH_unlock();
  return ok ? total : -1;
}

}  // extern "C"
