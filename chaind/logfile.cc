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

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "core/asn1_types.h"
#include "core/dynwarning.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/utilities.h"
#include "core/xxxcode.h"
#include "proxylib/security/securelog.h"
#include "proxylib/transport/bio_dlsocket.h"

namespace {

using kavo::asn1::ImprintPtr;
using EvpMdPtr = kavo::Ptr<EVP_MD, EVP_MD_free>;

// Misses in a row after which the search for older files stops.
constexpr int kMaxMisses = 3;
// Lines are examined in pieces of this size; a chain field is far shorter.
constexpr size_t kPieceSize = 512;
// Seconds between two mailed alerts about runs of failed writes, so that a
// disk that fills and frees again and again does not flood root's mail.
constexpr int64_t kWriteAlertInterval = 60;
// The tail of a file is searched for its last line end in steps this big.
constexpr size_t kTailStep = 64 * 1024;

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

// Digest size of SHA-512, the chain's only hash.
constexpr size_t kDigestSize = 64;

// SHA-512 imprints in their DER form, made without building ASN.1 objects:
// an imprint with a 64-byte digest is a fixed prefix (the library's own
// encoding of one, taken once) followed by the digest.  The digest and its
// context are kept, so that a chain step allocates nothing.
class Sha512Imprinter {
 public:
  bool ready() {
    if (ctx_) return true;
    EvpMdPtr md(EVP_MD_fetch(nullptr, "SHA512", nullptr));
    kavo::MdCtxPtr ctx(md ? EVP_MD_CTX_new() : nullptr);
    ImprintPtr empty(md ? UTIL_hashBytes(md.get(), nullptr, 0) : nullptr);
    std::string der = empty ? imprint_der(empty.get()) : std::string();
    if (!ctx || der.size() <= kDigestSize) return false;
    prefix_ = der.substr(0, der.size() - kDigestSize);
    md_ = std::move(md);
    ctx_ = std::move(ctx);
    return true;
  }

  // Appends the DER of the imprint over the concatenated pieces.
  bool append(std::string &out,
              std::initializer_list<std::string_view> pieces) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ready() || !EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr))
      return false;
    for (std::string_view piece : pieces)
      if (!EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()))
        return false;
    if (!EVP_DigestFinal_ex(ctx_.get(), digest, &len) || len != kDigestSize)
      return false;
    out += prefix_;
    out.append(reinterpret_cast<const char *>(digest), len);
    return true;
  }

 private:
  EvpMdPtr md_;
  kavo::MdCtxPtr ctx_;
  std::string prefix_;
};

// The header of a DER SEQUENCE with content_len bytes of content.
std::string_view sequence_header(size_t content_len, char (&buf)[6]) {
  buf[0] = 0x30;
  if (content_len < 0x80) {
    buf[1] = static_cast<char>(content_len);
    return {buf, 2};
  }
  size_t bytes = 0;
  for (size_t n = content_len; n; n >>= 8) ++bytes;
  if (bytes > sizeof buf - 2) return {};
  buf[1] = static_cast<char>(0x80 | bytes);
  for (size_t i = 0; i < bytes; ++i)
    buf[2 + i] = static_cast<char>(content_len >> (8 * (bytes - 1 - i)));
  return {buf, 2 + bytes};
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
                 kavo::err::system_text(errno).c_str());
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
                 to.c_str(), kavo::err::system_text(errno).c_str());
      return false;
    }
    if (unlink(from.c_str()) != 0) {
      CHAIND_log(LOG_EMERG, 0, "Cannot unlink %s: %s", from.c_str(),
                 kavo::err::system_text(errno).c_str());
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
  kavo::OpenSSLPtr<unsigned char> der(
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

// Reads the next piece of a line: at most kPieceSize - 1 bytes, up to and
// including a newline.  The count of bytes read (0 at the end of the file);
// NUL bytes are counted like any other, so a zero-filled tail left by a
// crash is measured as what it is.
size_t read_piece(FILE *file, char *piece) {
  size_t n = 0;
  int c;
  while (n < kPieceSize - 1 && (c = getc_unlocked(file)) != EOF) {
    piece[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return n;
}

// The last usable chain value of one rotated file (null when none).  Lines
// are read in pieces; only a line's first piece is examined.  A last line
// without its newline is a record whose write was cut off (the daemon was
// killed in it): it was never acknowledged and does not count.  No line the
// daemon writes holds a NUL byte, so a line with one is damaged and does
// not count either.
ImprintPtr last_chain_value(FILE *file, const std::string &name) {
  ImprintPtr found;
  bool corrupted = false;
  char piece[kPieceSize];
  size_t len;
  while ((len = read_piece(file, piece)) > 1) {
    bool complete = piece[len - 1] == '\n';
    bool damaged = memchr(piece, '\0', len) != nullptr;
    ImprintPtr value;
    LineKind kind =
        damaged ? LineKind::kCorrupted : parse_line(piece, len, value);
    while (!complete) {
      char rest[kPieceSize];
      size_t n = read_piece(file, rest);
      if (n == 0) break;
      damaged = damaged || memchr(rest, '\0', n) != nullptr;
      complete = rest[n - 1] == '\n';
    }
    if (!complete) {
      CHAIND_log(LOG_WARNING, 0, "Ignoring unfinished last line of %s",
                 name.c_str());
      break;
    }
    if (damaged) {
      CHAIND_log(LOG_WARNING, 0, "Ignoring a line with a NUL byte in %s",
                 name.c_str());
    } else if (kind == LineKind::kUsable) {
      found = std::move(value);
    } else {
      corrupted = true;
    }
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
  kavo::OpenSSLPtr<char> text(UTIL_vsprintf(format, args));
  va_end(args);
  if (!text) {
    ERR_clear_error();
    return;
  }
  if (priority <= LOG_ALERT) {
    LOG_logAndAlertLocal(priority, "chaind", with_queue, "%s", text.get());
  } else if (with_queue) {
    LOG_lineStack(priority, text.get());
  } else {
    LOG_line(priority, "%s", text.get());
  }
}

kavo::Fd rotateLogfile(const char *path) {
  if (!SLOG_rotateLock())
    return CHAIND_log(LOG_EMERG, 1, "Cannot get a lock for logfile rotation"),
           kavo::Fd();
  RotationLockGuard unlock_on_return;
  std::string log_path = path;
  int gap = first_free_number(log_path);
  if (gap == INT_MIN) return kavo::Fd();
  if (gap >= 0 && !shift_files(log_path, gap)) return kavo::Fd();
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    CHAIND_log(LOG_EMERG, 0, "Cannot create new file %s: %s", path,
               kavo::err::system_text(errno).c_str());
    return kavo::Fd();
  }
  sync_directory(log_path);
  return kavo::Fd(fd);
}

namespace {

// The size the file at fd keeps when an unfinished last line is cut off:
// the offset after its last line end (0 when it has none); size itself
// when it ends with a line end; -1 on a read failure.
off_t whole_lines_size(int fd, off_t size) {
  char buf[kTailStep];
  for (off_t end = size; end > 0;) {
    size_t step = static_cast<size_t>(std::min<off_t>(end, kTailStep));
    off_t at = end - static_cast<off_t>(step);
    ssize_t n = pread(fd, buf, step, at);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(step)) {
      if (n >= 0) errno = EIO;
      return -1;
    }
    if (end == size && buf[step - 1] == '\n') return size;
    const void *nl = memrchr(buf, '\n', step);
    if (nl) return at + (static_cast<const char *>(nl) - buf) + 1;
    end = at;
  }
  return 0;
}

}  // namespace

int cutUnfinishedLastLine(const char *path) {
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    CHAIND_log(LOG_EMERG, 0, "Cannot open %s: %s", path,
               kavo::err::system_text(errno).c_str());
    return -1;
  }
  kavo::Fd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    CHAIND_log(LOG_EMERG, 0, "Cannot stat %s: %s", path,
               kavo::err::system_text(errno).c_str());
    return -1;
  }
  off_t keep = whole_lines_size(fd, st.st_size);
  if (keep < 0) {
    CHAIND_log(LOG_EMERG, 0, "Cannot read %s: %s", path,
               kavo::err::system_text(errno).c_str());
    return -1;
  }
  if (keep == st.st_size) return 0;
  if (ftruncate(fd, keep) != 0 || fsync(fd) != 0) {
    CHAIND_log(LOG_EMERG, 0, "Cannot cut the unfinished last line off %s: %s",
               path, kavo::err::system_text(errno).c_str());
    return -1;
  }
  CHAIND_log(LOG_WARNING, 0,
             "Cut an unfinished last line of %jd bytes off %s (a record "
             "never acknowledged)",
             static_cast<intmax_t>(st.st_size - keep), path);
  return 0;
}

namespace kavo::chaind {

// The newest chain value as DER (empty while unset), and the scratch of
// the chain step, kept so that a step allocates nothing.
struct LogFile::Chain {
  std::string value;
  std::string written;  // the value the file ends with
  std::string current;
  std::string next;
  Sha512Imprinter sha512;

  // The chain step into next: the SHA-512 imprint of the DER of
  // ASN1LinkingStep {previous, SHA-512 imprint of the message}, a SEQUENCE
  // of the two imprints' encodings.
  bool step(const unsigned char *message, size_t len) {
    current.clear();
    next.clear();
    if (!sha512.append(current,
                       {{reinterpret_cast<const char *>(message), len}}))
      return false;
    char buf[6];
    std::string_view header =
        sequence_header(value.size() + current.size(), buf);
    return !header.empty() && sha512.append(next, {header, value, current});
  }
};

LogFile::LogFile() : chain_(std::make_unique<Chain>()) {}
LogFile::~LogFile() = default;

void LogFile::set_file(kavo::Fd fd) {
  fd_ = std::move(fd);
  offset_ = 0;
  torn_ = false;
}

int LogFile::writeToLog(const char *bytes, ssize_t len, Sync sync) {
  size_t n = len < 0 ? strlen(bytes) : static_cast<size_t>(len);
  // Nothing goes after bytes of an earlier failed write.
  if (torn_ && !cut_back()) return -1;
  ssize_t written;
  int err;
  do {
    std::lock_guard lock(mutex_);
    written = write(fd_.get(), bytes, n);
    err = errno;
  } while (written < 0 && (err == EINTR || err == EAGAIN));
  if (written < 0) {
    write_failed("Cannot write to logfile: " + kavo::err::system_text(err));
    return -1;
  }
  if (static_cast<size_t>(written) != n) {
    write_failed("Wrong number of bytes (" + std::to_string(written) +
                 " instead of " + std::to_string(n) + ") written to logfile");
    cut_back();
    return -1;
  }
  int synced = sync == Sync::kData   ? fdatasync(fd_.get())
               : sync == Sync::kFull ? fsync(fd_.get())
                                     : 0;
  if (synced != 0) {
    err = errno;
    // Bytes that may not be on disk are taken back like unwritten ones.
    write_failed((sync == Sync::kData ? "Cannot fdatasync() on logfile: "
                                      : "Cannot fsync() logfile: ") +
                 kavo::err::system_text(err));
    cut_back();
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    offset_ += written;
  }
  write_done();
  return 0;
}

// Cuts the file back to the end of the last whole write and puts the file
// position there.  false when that failed (logged): the bytes after it stay
// until a later attempt succeeds.
bool LogFile::cut_back() {
  int err = 0;
  {
    std::lock_guard lock(mutex_);
    if (ftruncate(fd_.get(), offset_) != 0 ||
        lseek(fd_.get(), offset_, SEEK_SET) != offset_)
      err = errno;
  }
  torn_ = err != 0;
  if (torn_)
    write_failed("Cannot cut logfile back to " + std::to_string(offset_) +
                 " bytes: " + kavo::err::system_text(err));
  return !torn_;
}

void LogFile::write_failed(const std::string &what) {
  chain_->value = chain_->written;
  ++failed_writes_;
  bool first = !failing_;
  failing_ = true;
  if (!first) return;
  int64_t now = UTIL_monotonicTime(nullptr);
  bool mail = now >= next_alert_;
  if (mail) next_alert_ = now + kWriteAlertInterval;
  CHAIND_log(mail ? LOG_EMERG : LOG_ERR, 0,
             "%s; records are refused until the logfile can be written again",
             what.c_str());
}

void LogFile::write_done() {
  chain_->written = chain_->value;
  if (!failing_) return;
  CHAIND_log(LOG_WARNING, 0, "Logfile written again after %lu failed writes",
             failed_writes_);
  failing_ = false;
  failed_writes_ = 0;
}

int LogFile::writeLogStart() {
  const std::string &der = chain_->value;
  if (der.empty()) abort();  // the caller sets the chain value first
  kavo::OpenSSLPtr<char> b64(UTIL_base64Encode(der.data(), der.size()));
  if (!b64) return CHAIND_log(LOG_EMERG, 1, "UTIL_base64Encode() failed"), -1;
  std::string line = std::string("# ") + b64.get() + " - -\n";
  return writeToLog(line.data(), static_cast<ssize_t>(line.size()),
                    Sync::kFull);
}

int LogFile::findPreviousHash(const char *path) {
  // Only a fresh start looks for the old chain.
  if (!chain_->value.empty()) abort();
  std::string log_path = path;
  int misses = 0;
  for (int n = 0; n >= 0 && misses < kMaxMisses; ++n) {
    std::string name = numbered(log_path, n);
    kavo::FilePtr file(fopen(name.c_str(), "re"));
    if (!file) {
      if (errno != ENOENT)
        CHAIND_log(LOG_ALERT, 0, "Ignoring unreadable file %s: %s",
                   name.c_str(), kavo::err::system_text(errno).c_str());
      ++misses;
      continue;
    }
    misses = 0;
    ImprintPtr value = last_chain_value(file.get(), name);
    if (value) {
      chain_->value = imprint_der(value.get());
      if (chain_->value.empty())
        return CHAIND_log(LOG_EMERG, 1, "malloc() failed"), -1;
      chain_->written = chain_->value;
      return 1;
    }
  }
  return 0;
}

bool LogFile::start_chain_from_genesis() {
  std::string genesis;
  if (!chain_->sha512.append(genesis, {})) return false;
  chain_->value = std::move(genesis);
  chain_->written = chain_->value;
  return true;
}

void LogFile::reset_chain_value() {
  chain_->value.clear();
  chain_->written.clear();
}

std::optional<ChainField> LogFile::append_record_line(
    std::string &lines, const unsigned char *message, size_t len, time_t now) {
  if (chain_->value.empty()) abort();
  bool stepped;
  try {
    stepped = chain_->step(message, len);
  } catch (const std::bad_alloc &) {
    stepped = false;
  }
  if (!stepped) return CHAIND_log(LOG_EMERG, 1, "Malloc failure"), std::nullopt;
  const std::string &der = chain_->next;
  size_t start = lines.size();
  ChainField chain;
  try {
    char time_text[24];
    char *time_end = std::to_chars(time_text, time_text + sizeof time_text,
                                   static_cast<intmax_t>(now))
                         .ptr;
    lines.reserve(start + 2 + UTIL_BASE64_ENCODED_LEN(der.size()) + 1 +
                  UTIL_BASE64_ENCODED_LEN(len) + 1 + (time_end - time_text) +
                  1);
    lines += ". ";
    chain.offset = lines.size();
    append_base64(lines, der.data(), der.size());
    chain.length = lines.size() - chain.offset;
    lines += ' ';
    append_base64(lines, message, len);
    lines += ' ';
    lines.append(time_text, time_end);
    lines += '\n';
  } catch (const std::bad_alloc &) {
    lines.resize(start);
    CHAIND_log(LOG_EMERG, 0, "Malloc failure");
    return std::nullopt;
  }
  std::swap(chain_->value, chain_->next);
  return chain;
}

}  // namespace kavo::chaind
