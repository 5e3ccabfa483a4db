#include "pwtools/challenge.h"

#include <errno.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <memory>

#include "core/crypto_utils.h"
#include "core/ktree.h"
#include "core/platform.h"

namespace {

// The text whose CMAC is the verifier.  Every existing challenge file was
// made with this value: changing it locks out every installed server.
constexpr char kCheckText[] = "KavoMasterPw";
static_assert(sizeof kCheckText - 1 == 12, "the check text has 12 characters");

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Wipes its bytes when it goes away.
template <size_t N>
struct SecretBytes {
  std::array<unsigned char, N> bytes{};
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char *data() { return bytes.data(); }
};

// One byte from fd; 1 read, 0 end of file, -1 error.
int read_byte(int fd, char *c) {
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
  if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
  return buf;
}

int readChallengeSalt(FILE *file, unsigned char salt[CHALLENGE_SALT_LEN]) {
  if (!file) return 0;
  if (fseek(file, 0, SEEK_SET) != 0) return 0;
  return fread(salt, 1, CHALLENGE_SALT_LEN, file) == CHALLENGE_SALT_LEN;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (fd_ < 0 || tcgetattr(fd_, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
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
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return -1;
  size_t stored = read_line(fd, buf, size);
  if (tcsetattr(fd, TCSANOW, &saved) != 0) {
    OPENSSL_cleanse(buf, size);
    buf[0] = '\0';
    return -1;
  }
  return static_cast<int>(stored);
}

int computePasswordVerifier(const char *password,
                            const unsigned char salt[CHALLENGE_SALT_LEN],
                            unsigned char verifier[CHALLENGE_VERIFIER_LEN]) {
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
  if (fseek(file, CHALLENGE_SALT_LEN, SEEK_SET) != 0 ||
      fread(stored, 1, sizeof stored, file) != sizeof stored)
    return -1;
  unsigned char computed[CHALLENGE_VERIFIER_LEN];
  if (!computePasswordVerifier(password, salt, computed)) return 0;
  return CRYPTO_memcmp(stored, computed, sizeof stored) == 0;
}

int checkChallengeFile(FILE *file, const char *password) {
  unsigned char salt[CHALLENGE_SALT_LEN];
  if (!readChallengeSalt(file, salt)) return -1;
  return checkPasswordVerifier(file, password, salt);
}

int checkChallengePath(const char *password) {
  char path[CHALLENGE_PATH_BUF];
  if (!getChallengePath(path, sizeof path)) return -1;
  FilePtr file(fopen(path, "rbe"));
  if (!file) return -1;
  return checkChallengeFile(file.get(), password);
}

int writeChallengeFile(FILE *file, const char *password,
                       const unsigned char salt[CHALLENGE_SALT_LEN]) {
  unsigned char verifier[CHALLENGE_VERIFIER_LEN];
  if (!file || !computePasswordVerifier(password, salt, verifier)) return 0;
  return fwrite(salt, 1, CHALLENGE_SALT_LEN, file) == CHALLENGE_SALT_LEN &&
         fwrite(verifier, 1, sizeof verifier, file) == sizeof verifier;
}

int replaceChallengeFile(const char *path, const char *password,
                         const unsigned char salt[CHALLENGE_SALT_LEN]) {
  unsigned char content[CHALLENGE_FILE_LEN];
  memcpy(content, salt, CHALLENGE_SALT_LEN);
  if (!path ||
      !computePasswordVerifier(password, salt, content + CHALLENGE_SALT_LEN))
    return 0;
  int ok = UTIL_replaceFile(path, content, sizeof content, 0600);
  OPENSSL_cleanse(content, sizeof content);
  return ok;
}

}  // extern "C"
