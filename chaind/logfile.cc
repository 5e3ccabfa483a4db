#include "chaind/logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cinttypes>
#include <memory>

#include "core/log.h"
#include "core/utilities.h"
#include "core/xxxcode.h"
#include "proxylib/security/securelog.h"

namespace {

using kavo::asn1::ImprintPtr;

// Misses in a row after which the search for older files stops.
constexpr int kMaxMisses = 3;
// Lines are examined in pieces of this size; a chain field is far shorter.
constexpr size_t kPieceSize = 512;

std::mutex g_log_mutex;
int g_log_fd = -1;
ImprintPtr g_chain;

struct OpensslFree {
  void operator()(void *p) const { OPENSSL_free(p); }
};
struct FileClose {
  void operator()(FILE *f) const { fclose(f); }
};

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// The DER of an imprint; empty on failure.
std::string imprint_der(const ASN1MessageImprint *imprint) {
  unsigned char *der = nullptr;
  int len = i2d_ASN1MessageImprint(imprint, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

void append_base64(std::string &out, const void *bytes, size_t n) {
  size_t at = out.size();
  out.resize(at + UTIL_BASE64_ENCODED_LEN(n));
  size_t written = UTIL_base64EncodeBlock(out.data() + at, bytes, n);
  out.resize(at + written);
}

// The chain step: SHA-512 imprint of DER(ASN1LinkingStep{previous,
// SHA-512 imprint of message}).
ImprintPtr chain_step(const ASN1MessageImprint *previous,
                      const unsigned char *message, size_t len) {
  ImprintPtr current(UTIL_hashBytes(EVP_sha512(), message, len));
  if (!current) return nullptr;
  kavo::asn1::LinkingStepPtr step(ASN1LinkingStep_new());
  if (!step) return nullptr;
  // The step only borrows both imprints for its encoding.
  ASN1MessageImprint *own_previous = step->previousHash;
  ASN1MessageImprint *own_current = step->currentHash;
  step->previousHash = const_cast<ASN1MessageImprint *>(previous);
  step->currentHash = current.get();
  ImprintPtr next(UTIL_hashDEREncoding(ASN1_ITEM_rptr(ASN1LinkingStep),
                                       EVP_sha512(), step.get()));
  step->previousHash = own_previous;
  step->currentHash = own_current;
  return next;
}

// Gives the rotation lock back on every path out of a rotation.
class RotationLockGuard {
 public:
  RotationLockGuard() = default;
  RotationLockGuard(const RotationLockGuard &) = delete;
  RotationLockGuard &operator=(const RotationLockGuard &) = delete;
  ~RotationLockGuard() {
    if (!SLOG_rotateUnlock())
      CHAIND_log(LOG_ALERT, 1, "Cannot release lock for logfile rotation");
  }
};

std::string numbered(const std::string &path, int n) {
  return n < 0 ? path : path + "." + std::to_string(n);
}

// The first free number (-1 for the path itself), or INT_MIN on failure.
int first_free_number(const std::string &path) {
  for (int n = -1;; ++n) {
    std::string name = numbered(path, n);
    struct stat st;
    if (lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) return n;
      CHAIND_log(LOG_EMERG, 0, "Cannot lstat %s: %s", name.c_str(),
                 errno_text(errno).c_str());
      return INT_MIN;
    }
    if (n == INT_MAX) {
      CHAIND_log(LOG_EMERG, 0, "Ouch... too many logfiles (%s) to rotate",
                 path.c_str());
      return INT_MIN;
    }
  }
}

// Moves every file one number up, from the gap down to the current file.
// link never replaces an existing name, so no file is ever overwritten.
bool shift_files(const std::string &path, int gap) {
  for (int k = gap; k >= 0; --k) {
    std::string from = numbered(path, k - 1);
    std::string to = numbered(path, k);
    if (link(from.c_str(), to.c_str()) != 0) {
      CHAIND_log(LOG_EMERG, 0, "Cannot link %s to %s: %s", from.c_str(),
                 to.c_str(), errno_text(errno).c_str());
      return false;
    }
    if (unlink(from.c_str()) != 0) {
      CHAIND_log(LOG_EMERG, 0, "Cannot unlink %s: %s", from.c_str(),
                 errno_text(errno).c_str());
      return false;
    }
  }
  return true;
}

// Makes the renames and the new file's name durable: acknowledged records
// must not vanish with a directory entry after a power loss.
void sync_directory(const std::string &path) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  int fd =
      open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// What one line of a log file tells about the chain.
enum class LineKind { kUsable, kCorrupted };

// Examines the first piece of a line: "<.|!|#> <b64 chain value> ...".
LineKind parse_line(const char *piece, size_t len, ImprintPtr &value) {
  if (len < 3 || !strchr(".!#", piece[0]) || piece[1] != ' ')
    return LineKind::kCorrupted;
  const char *field = piece + 2;
  const char *blank = static_cast<const char *>(memchr(field, ' ', len - 2));
  if (!blank) return LineKind::kCorrupted;
  size_t der_len = 0;
  std::unique_ptr<unsigned char, OpensslFree> der(
      UTIL_base64DecodeStrict(field, blank - field, &der_len));
  ImprintPtr imprint;
  if (der)
    imprint =
        kavo::asn1::decode_whole<ASN1MessageImprint, ASN1MessageImprint_free>(
            ASN1_ITEM_rptr(ASN1MessageImprint), der.get(), der_len);
  if (!imprint) {
    ERR_clear_error();
    CHAIND_log(LOG_ALERT, 0, "ASN1_d2i_bio() failed");
    return LineKind::kCorrupted;
  }
  value = std::move(imprint);
  return LineKind::kUsable;
}

// The last usable chain value of one rotated file (null when none).  Lines
// are read in pieces; only a line's first piece is examined.  A last line
// without its newline is a record whose write was cut off (the daemon was
// killed in it): it was never acknowledged and does not count.
ImprintPtr last_chain_value(FILE *file, const std::string &name) {
  ImprintPtr found;
  bool corrupted = false;
  char piece[kPieceSize];
  while (fgets(piece, sizeof piece, file)) {
    size_t len = strlen(piece);
    if (len <= 1) break;
    bool complete = piece[len - 1] == '\n';
    ImprintPtr value;
    LineKind kind = parse_line(piece, len, value);
    while (!complete) {
      char rest[kPieceSize];
      if (!fgets(rest, sizeof rest, file)) break;
      complete = rest[strlen(rest) - 1] == '\n';
    }
    if (!complete) {
      CHAIND_log(LOG_WARNING, 0, "Ignoring unfinished last line of %s",
                 name.c_str());
      break;
    }
    if (kind == LineKind::kUsable)
      found = std::move(value);
    else
      corrupted = true;
  }
  if (ferror(file)) CHAIND_log(LOG_ALERT, 0, "BIO_gets() failed");
  if (corrupted)
    CHAIND_log(LOG_ALERT, 0, "Log file %s is corrupted", name.c_str());
  return found;
}

}  // namespace

void CHAIND_log(int priority, int with_queue, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::unique_ptr<char, OpensslFree> text(UTIL_vsprintf(format, args));
  va_end(args);
  if (!text) {
    ERR_clear_error();
    return;
  }
  if (priority <= LOG_ALERT) {
    LOG_logAndAlertLocal(priority, "chaind", with_queue, "%s", text.get());
  } else if (with_queue) {
    LOG_logAndAlertStack(priority, nullptr, 0, 0, nullptr, nullptr, nullptr,
                         text.get(), 1);
  } else {
    LOG_logAndAlert(priority, nullptr, 0, 0, nullptr, nullptr, nullptr, "%s",
                    text.get());
  }
}

int writeToLog(const char *bytes, ssize_t len) {
  size_t n = len < 0 ? strlen(bytes) : static_cast<size_t>(len);
  ssize_t written;
  int err;
  do {
    std::lock_guard lock(g_log_mutex);
    written = write(g_log_fd, bytes, n);
    err = errno;
  } while (written < 0 && (err == EINTR || err == EAGAIN));
  if (written < 0) {
    CHAIND_log(LOG_EMERG, 0, "Cannot write to logfile: %s",
               errno_text(err).c_str());
    return -1;
  }
  if (static_cast<size_t>(written) != n) {
    CHAIND_log(LOG_EMERG, 0,
               "Wrong number of bytes (%zd instead of %zu) written to logfile",
               written, n);
    return -1;
  }
  return 0;
}

int writeLogStart(void) {
  if (!g_chain) abort();  // the caller sets the chain value first
  std::string der = imprint_der(g_chain.get());
  if (der.empty()) {
    CHAIND_log(LOG_EMERG, 1, "malloc() failed");
    return -1;
  }
  std::unique_ptr<char, OpensslFree> b64(
      UTIL_base64Encode(der.data(), der.size()));
  if (!b64) {
    CHAIND_log(LOG_EMERG, 1, "UTIL_base64Encode() failed");
    return -1;
  }
  std::string line = std::string("# ") + b64.get() + " - -\n";
  if (writeToLog(line.data(), static_cast<ssize_t>(line.size())) != 0)
    return -1;
  if (fsync(g_log_fd) != 0) {
    CHAIND_log(LOG_EMERG, 0, "Cannot fsync() logfile: %s",
               errno_text(errno).c_str());
    return -1;
  }
  return 0;
}

int rotateLogfile(const char *path) {
  if (!SLOG_rotateLock()) {
    CHAIND_log(LOG_EMERG, 1, "Cannot get a lock for logfile rotation");
    return -1;
  }
  RotationLockGuard unlock_on_return;
  std::string log_path = path;
  int gap = first_free_number(log_path);
  if (gap == INT_MIN) return -1;
  if (gap >= 0 && !shift_files(log_path, gap)) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    CHAIND_log(LOG_EMERG, 0, "Cannot create new file %s: %s", path,
               errno_text(errno).c_str());
    return -1;
  }
  sync_directory(log_path);
  return fd;
}

int findPreviousHash(const char *path) {
  if (g_chain) abort();  // only a fresh start looks for the old chain
  std::string log_path = path;
  int misses = 0;
  for (int n = 0; n >= 0 && misses < kMaxMisses; ++n) {
    std::string name = numbered(log_path, n);
    std::unique_ptr<FILE, FileClose> file(fopen(name.c_str(), "re"));
    if (!file) {
      if (errno != ENOENT)
        CHAIND_log(LOG_ALERT, 0, "Ignoring unreadable file %s: %s",
                   name.c_str(), errno_text(errno).c_str());
      ++misses;
      continue;
    }
    misses = 0;
    ImprintPtr value = last_chain_value(file.get(), name);
    if (value) {
      g_chain = std::move(value);
      return 1;
    }
  }
  return 0;
}

namespace kavo::chaind {

std::mutex &log_mutex() { return g_log_mutex; }
int log_fd() { return g_log_fd; }
void set_log_fd(int fd) { g_log_fd = fd; }
const ASN1MessageImprint *peek_chain_value() { return g_chain.get(); }

bool start_chain_from_genesis() {
  ImprintPtr genesis(UTIL_hashBytes(EVP_sha512(), nullptr, 0));
  if (!genesis) return false;
  g_chain = std::move(genesis);
  return true;
}

void reset_chain_value() { g_chain.reset(); }

std::optional<RecordLine> build_record_line(const unsigned char *message,
                                            size_t len, time_t now) {
  if (!g_chain) abort();
  ImprintPtr next = chain_step(g_chain.get(), message, len);
  std::string der = next ? imprint_der(next.get()) : std::string();
  if (der.empty()) {
    CHAIND_log(LOG_EMERG, 1, "Malloc failure");
    return std::nullopt;
  }
  RecordLine line;
  try {
    std::string time_text = std::to_string(static_cast<intmax_t>(now));
    line.text.reserve(2 + UTIL_BASE64_ENCODED_LEN(der.size()) + 1 +
                      UTIL_BASE64_ENCODED_LEN(len) + 1 + time_text.size() + 1);
    line.text = ". ";
    line.chain_offset = line.text.size();
    append_base64(line.text, der.data(), der.size());
    line.chain_length = line.text.size() - line.chain_offset;
    line.text += ' ';
    append_base64(line.text, message, len);
    line.text += ' ';
    line.text += time_text;
    line.text += '\n';
  } catch (const std::bad_alloc &) {
    CHAIND_log(LOG_EMERG, 0, "Malloc failure");
    return std::nullopt;
  }
  g_chain = std::move(next);
  return line;
}

}  // namespace kavo::chaind
