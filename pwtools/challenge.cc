/*
 * Creates, opens and checks the file that proves a typed master password right, and reads that
 * password from a terminal. Checking goes from openChallengeFile through the salt read to a
 * verifier recomputed from the password and compared with the stored one. Replacing builds salt
 * and verifier in memory, writes them to a temporary file and renames it over the old one. Both
 * directions share computePasswordVerifier, so its result must stay the same or existing files
 * stop matching.
 */
#include "pwtools/challenge.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <memory>
#include <string>

#include "core/check.h"
#include "core/crypto_utils.h"
#include "core/dynwarning.h"
#include "core/ktree.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"

namespace {

// The text whose CMAC is the verifier.  Every existing challenge file was
// made with this value: changing it locks out every installed server.
constexpr char kCheckText[] = "KavoMasterPw";
static_assert(sizeof kCheckText - 1 == 12, "the check text has 12 characters");

// Wipes its bytes when it goes away.
template <size_t N>
struct SecretBytes {
  std::array<unsigned char, N> bytes{};
  // OPENSSL_cleanse, unlike a plain memset, is not dropped by the optimiser when the bytes are
  // about to die.
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char *data() { return bytes.data(); }
};

// One byte from fd; 1 read, 0 end of file, -1 error.
int read_byte(int fd, char *c) {
  // Retried on EINTR, so a signal during typing does not cut the password short.
  for (;;) {
    ssize_t n = read(fd, c, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

// Reads up to the end of the line, keeping at most size - 1 characters.
// The descriptor is read directly so that no copy of the password stays in
// a stdio buffer.
size_t read_line(int fd, char *buf, size_t size) {
  size_t stored = 0;
  char c;
  while (read_byte(fd, &c) == 1 && c != '\n') {
    // With size 33, indexes 0 to 31 are filled and the NUL goes to index 32; further characters
    // are consumed but not kept.
    if (stored + 1 < size) buf[stored++] = c;
  }
  OPENSSL_cleanse(&c, sizeof c);
  buf[stored] = '\0';
  return stored;
}

}  // namespace

extern "C" {

char *getChallengePath(char *buf, size_t size) {
  if (!buf || size < CHALLENGE_PATH_BUF) return nullptr;
  const char *root = KTREE_rootDir();
  if (!root) return nullptr;
  int n = snprintf(buf, size, "%s/%s", root, CHALLENGE_FILE_NAME);
  // snprintf returns the untruncated length: the slash and file name take 27 characters, so a
  // 4096-byte buffer holds a root of up to 4068.
  if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
  return buf;
}

int readChallengeSalt(FILE *file, unsigned char salt[CHALLENGE_SALT_LEN]) {
  if (!file) return 0;
  // Rewinding lets the same stream be checked again, as bootunlock does for each attempt.
  if (fseek(file, 0, SEEK_SET) != 0) return 0;
  return fread(salt, 1, CHALLENGE_SALT_LEN, file) == CHALLENGE_SALT_LEN;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (fd_ < 0 || tcgetattr(fd_, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Stays false when nothing was changed, so the destructor never writes back settings that were
  // not saved. TCSANOW keeps input already typed, where TCSAFLUSH would discard it.
  active_ = tcsetattr(fd_, TCSANOW, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (active_) tcsetattr(fd_, TCSANOW, &saved_);
}

int readPasswordNoEcho(FILE *stream, char *buf, size_t size) {
  if (!stream || !buf || size == 0) return -1;
  int fd = fileno(stream);
  termios saved;
  if (fd < 0 || tcgetattr(fd, &saved) != 0) return -1;
  // Inside an EchoOff the saved settings already have echo off, so restoring them leaves it off
  // until that object ends.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return -1;
  size_t stored = read_line(fd, buf, size);
  if (tcsetattr(fd, TCSANOW, &saved) != 0) {
    // The caller is told -1, so the password just read must not linger in its buffer.
    OPENSSL_cleanse(buf, size);
    buf[0] = '\0';
    return -1;
  }
  return static_cast<int>(stored);
}

int computePasswordVerifier(const char *password,
                            const unsigned char salt[CHALLENGE_SALT_LEN],
                            unsigned char verifier[CHALLENGE_VERIFIER_LEN]) {
  // Wiped by its destructor on both the failure and the success return.
  SecretBytes<AES256_KEY_LEN> key;
  if (!password ||
      !getAES256Key(key.data(), password, strlen(password), salt,
                    CHALLENGE_SALT_LEN) ||
      !aes_cmac(reinterpret_cast<const unsigned char *>(kCheckText),
                sizeof kCheckText - 1, verifier, key.data(), AES256_KEY_LEN)) {
    fputs("Cannot set encryption key\n", stderr);
    return 0;
  }
  return 1;
}

int checkPasswordVerifier(FILE *file, const char *password,
                          const unsigned char salt[CHALLENGE_SALT_LEN]) {
  if (!file) return 0;
  unsigned char stored[CHALLENGE_VERIFIER_LEN];
  // Seeks past the 8 salt bytes itself, so the result does not depend on where an earlier read
  // left the stream.
  if (fseek(file, CHALLENGE_SALT_LEN, SEEK_SET) != 0 ||
      fread(stored, 1, sizeof stored, file) != sizeof stored)
    return -1;
  unsigned char computed[CHALLENGE_VERIFIER_LEN];
  if (!computePasswordVerifier(password, salt, computed)) return 0;
  // CRYPTO_memcmp takes the same time wherever the first difference lies; it returns 0 for equal,
  // hence the comparison that turns a match into 1.
  return CRYPTO_memcmp(stored, computed, sizeof stored) == 0;
}

int checkChallengeFile(FILE *file, const char *password) {
  unsigned char salt[CHALLENGE_SALT_LEN];
  if (!readChallengeSalt(file, salt)) return -1;
  return checkPasswordVerifier(file, password, salt);
}

FILE *openChallengeFile(const char *path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  // With O_NOFOLLOW a symbolic link as the last component fails with ELOOP, which
  // challengeOpenError puts into words.
  kavo::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return nullptr;
  // Examines the opened descriptor, not the path, so the file judged is the one later read.
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  // Only root writes the file: one of anybody else's could carry a
  // verifier for a password of his choosing.
  if (st.st_uid != 0) {
    errno = EPERM;
    return nullptr;
  }
  FILE *file = fdopen(fd.get(), "rb");
  // The stream now owns the descriptor and closes it; if fdopen failed, fd still does.
  if (file) fd.release();
  return file;
}

int checkChallengePath(const char *password) {
  char path[CHALLENGE_PATH_BUF];
  if (!getChallengePath(path, sizeof path)) return -1;
  kavo::FilePtr file(openChallengeFile(path));
  if (!file) return -1;
  return checkChallengeFile(file.get(), password);
}

int writeChallengeFile(FILE *file, const char *password,
                       const unsigned char salt[CHALLENGE_SALT_LEN]) {
  unsigned char verifier[CHALLENGE_VERIFIER_LEN];
  // The verifier is computed before the first write, so a failure here leaves the stream
  // untouched.
  if (!file || !computePasswordVerifier(password, salt, verifier)) return 0;
  return fwrite(salt, 1, CHALLENGE_SALT_LEN, file) == CHALLENGE_SALT_LEN &&
         fwrite(verifier, 1, sizeof verifier, file) == sizeof verifier;
}

int replaceChallengeFile(const char *path, const char *password,
                         const unsigned char salt[CHALLENGE_SALT_LEN]) {
  SecretBytes<CHALLENGE_FILE_LEN> content;
  memcpy(content.data(), salt, CHALLENGE_SALT_LEN);
  // Done before the temporary file exists, so a failed derivation leaves nothing to remove.
  if (!path || !computePasswordVerifier(password, salt,
                                        content.data() + CHALLENGE_SALT_LEN))
    return 0;
  std::string temp = std::string(path) + ".XXXXXX";
  // mkostemp puts the real name into temp in place. It lies beside the target because rename
  // cannot cross file systems.
  kavo::Fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return KAVO_FAIL(0, SYSerrPath(SYS_F_MKSTEMP, errno, temp.c_str()));
  // Reports errno before unlink can overwrite it, then hands back the caller's result.
  auto fail = [&](int function, int result, kavo::err::Site at = {}) {
    UTIL_systemError(function, errno, path, at.file, at.line);
    unlink(temp.c_str());
    return result;
  };
  // Set on the descriptor while the file has only its temporary name: a
  // chown by name after the rename would follow a link that a member of
  // the directory's group put in its place meanwhile.
  if (fchown(fd.get(), 0, 0) < 0) return fail(SYS_F_FCHMOD, -1);
  if (fchmod(fd.get(), 0600) < 0) return fail(SYS_F_FCHMOD, 0);
  if (!UTIL_writeAll(fd.get(), content.data(), CHALLENGE_FILE_LEN) ||
      fsync(fd.get()) < 0)
    return fail(SYS_F_WRITE, 0);
  // Released first, so the destructor does not close the same number twice.
  if (close(fd.release()) < 0) return fail(SYS_F_CLOSE, 0);
  if (rename(temp.c_str(), path) < 0) return fail(SYS_F_RENAME, 0);
  // The rename itself survives a crash only once the directory is synced. "/a/b" gives "/a", "/b"
  // gives "/" and "b" gives ".".
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "."
        : slash == 0               ? "/"
                                   : dir.substr(0, slash);
  kavo::Fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd || fsync(dir_fd.get()) < 0)
    return KAVO_FAIL(0, SYSerrPath(SYS_F_OPEN, errno, dir.c_str()));
  return 1;
}

}  // extern "C"

std::string challengeOpenError(int err) {
  // The wording fits errno as openChallengeFile leaves it, since that function sets EINVAL and
  // EPERM for its own checks.
  switch (err) {
    case EINVAL:
      return "not a regular file";
    case EPERM:
      return "not owned by root";
    case ELOOP:
      return "is a symbolic link";
    default:
      return kavo::err::system_text(err);
  }
}
