#include "proxylib/transport/session_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/digest.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/transport/ssl_session.h"

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kDigestChars = 20;
// A session file is a few kilobytes; anything far larger is not ours.
constexpr off_t kMaxFileSize = 64 * 1024;

// Secrets are only trusted in a place no other user can touch.
bool private_to_us(const struct stat &st) {
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The parents of the cache belong to the installation; only the cache
// itself is private.
void make_parents(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
}

bool ensure_private_dir(const char *path) {
  make_parents(path);
  if (mkdir(path, kDirMode) == 0) return chmod(path, kDirMode) == 0;
  if (errno != EEXIST)
    return KAVO_FAIL(false, SYSerrPath(SYS_F_MKDIR, errno, path));
  struct stat st;
  if (lstat(path, &st) < 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid()) return false;
  // A directory we own but left open (an older installation) is closed.
  if ((st.st_mode & 077) != 0 && chmod(path, kDirMode) < 0) return false;
  return true;
}

std::string session_path(uint32_t address, X509 *own_cert,
                         const char *producer) {
  const char *dir = sessionCacheDir();
  if (!dir) return {};
  kavo::OpenSSLPtr<char> name(sessionFileName(address, own_cert, producer));
  if (!name) return {};
  return std::string(dir) + "/" + name.get();
}

bool expired(SSL_SESSION *session) {
  long made = SSL_SESSION_get_time(session);
  return made + SSL_SESSION_CACHE_LIFETIME < time(nullptr);
}

}  // namespace

std::string kavo::dotted_address(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

extern "C" {

const char *sessionCacheDir(void) {
  // Made anew on every call: a test process may change its top directory,
  // and the check that the directory is still private is cheap.
  static char path[4097];
  if (!UTIL_appendTopDir(path, sizeof path, SESSION_CACHE_DIR) ||
      !ensure_private_dir(path)) {
    path[0] = '\0';
    PROXYLIBerr(PROXYLIB_F_SEC_SESSION_FILENAME,
                PROXYLIB_R_CANNOT_MAKE_SESSION_FILE_NAME);
    return nullptr;
  }
  return path;
}

char *sessionFileName(uint32_t address, X509 *own_cert, const char *producer) {
  if (!producer || !UTIL_isPathComponent(producer)) return nullptr;
  std::string name = kavo::dotted_address(address);
  if (own_cert) {
    kavo::OpenSSLPtr<char> digest(CERT_hex_digest(own_cert, EVP_md5()));
    if (!digest) return nullptr;
    // Appended in place: no temporaries to copy.
    name += '-';
    name += std::string_view(digest.get()).substr(0, kDigestChars);
    name += '-';
    name += producer;
  }
  return UTIL_strdup(name.c_str());
}

SSL_SESSION *readSession(uint32_t address, X509 *own_cert,
                         const char *producer) {
  std::string path = session_path(address, own_cert, producer);
  SSL_SESSION *session = nullptr;
  if (!path.empty()) {
    kavo::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        private_to_us(st) && st.st_size > 1 && st.st_size <= kMaxFileSize) {
      std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
      ssize_t n = read(fd.get(), bytes.data(), bytes.size());
      const unsigned char *p = bytes.data();
      if (n == st.st_size)
        session = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(n));
      // The compression-method byte must follow the DER; OpenSSL 3 keeps
      // no compression, so its value is only checked for presence.
      if (session && (p - bytes.data()) >= n) {
        SSL_SESSION_free(session);
        session = nullptr;
      }
    }
  }
  if (session && expired(session)) {
    SSL_SESSION_free(session);
    session = nullptr;
  }
  ERR_clear_error();
  return session;
}

int writeSession(uint32_t address, SSL_SESSION *session, X509 *own_cert,
                 const char *producer) {
  constexpr int F = PROXYLIB_F_SEC_WRITE_SESSION;
  if (!session) return deleteSession(address, own_cert, producer);
  std::string path = session_path(address, own_cert, producer);
  KAVO_ENSURE(!path.empty(), 0,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_WRITE_SESSION_INFO));
  int len = i2d_SSL_SESSION(session, nullptr);
  KAVO_ENSURE(len > 0, 0,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_ENCODE_SESSION_INFO));
  std::vector<unsigned char> bytes(static_cast<size_t>(len) + 1);
  unsigned char *p = bytes.data();
  KAVO_ENSURE(i2d_SSL_SESSION(session, &p) == len, 0,
              PROXYLIBerr(F, PROXYLIB_R_CANNOT_ENCODE_SESSION_INFO));
  bytes[static_cast<size_t>(len)] =
      static_cast<unsigned char>(SSL_SESSION_get_compress_id(session));
  // Not synced: a file lost or torn in a crash only costs the next run a
  // full handshake (readSession drops what does not decode, and a session
  // the producer refuses is removed and the link made again without it).
  int ok = UTIL_replaceFileUnsynced(path.c_str(), bytes.data(), bytes.size(),
                                    kFileMode);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  KAVO_ENSURE(ok, 0, PROXYLIBerr(F, PROXYLIB_R_CANNOT_WRITE_SESSION_INFO));
  return 1;
}

int deleteSession(uint32_t address, X509 *own_cert, const char *producer) {
  std::string path = session_path(address, own_cert, producer);
  if (path.empty()) return 0;
  if (unlink(path.c_str()) < 0 && errno != ENOENT)
    return KAVO_FAIL(0, SYSerrPath(SYS_F_UNLINK, errno, path.c_str()));
  return 1;
}

}  // extern "C"
