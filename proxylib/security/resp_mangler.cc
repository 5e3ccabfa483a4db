#include "proxylib/security/resp_mangler.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/check.h"
#include "core/platform.h"
#include "core/ptr.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/proxylib_err.h"
#include "proxylib/transport/bio_dlsocket.h"

namespace {

constexpr int F = PROXYLIB_F_MANGLE_XML;
// The largest piece handed to one BIO call (which takes an int).
constexpr size_t kIoPiece = size_t(1) << 30;

using OsslString = kavo::OpenSSLPtr<char>;
using BioPtr = kavo::Ptr<BIO, BIO_free_all>;

bool socket_address(sockaddr_un *address, socklen_t *len) {
  char path[MNGLR_PATH_BUFFER_SIZE];
  if (!UTIL_appendTopDir(path, sizeof path, MNGLR_SOCKET_PATH))
    return KAVO_FAIL(false, PROXYLIBerr(F, PROXYLIB_R_CANNOT_SET_SOCKET_NAME));
  size_t n = strlen(path);
  // A cut path would name another socket.
  if (n >= sizeof address->sun_path) {
    PROXYLIBerr(F, PROXYLIB_R_CANNOT_SET_SOCKET_NAME);
    ERR_add_error_data(2, "path too long: ", path);
    return false;
  }
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path, n + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return true;
}

// The deadline filter over a connected, non-blocking socket to the
// mangler; null (queued) on failure.
BioPtr connect_mangler(int timeout) {
  sockaddr_un address;
  socklen_t address_len = 0;
  if (!socket_address(&address, &address_len)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KAVO_FAIL(nullptr, SYSerr(SYS_F_SOCKET, errno));
  BioPtr chain(BIO_new_socket(fd, BIO_CLOSE));
  if (!chain) {
    close(fd);
    PROXYLIBerr(F, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), address_len) !=
      0) {
    SYSerr(SYS_F_CONNECT, errno);
    PROXYLIBerr(F, PROXYLIB_R_CANNOT_CONNECT);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    SYSerr(SYS_F_FCNTL, errno);
    PROXYLIBerr(F, PROXYLIB_R_CANNOT_SET_NONBLOCK);
    return nullptr;
  }
  BIO *filter = BIO_new(BIO_s_dlsocket());
  if (!filter) return KAVO_FAIL(nullptr, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  chain.reset(BIO_push(filter, chain.release()));
  BIO_set_dlsocket_deadline(filter, timeout);
  BIO_set_dlsocket_timeout(filter, timeout);
  return chain;
}

bool write_all(BIO *bio, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    int n = static_cast<int>(std::min(len, kIoPiece));
    if (BIO_write(bio, p, n) != n) return false;
    p += n;
    len -= n;
  }
  return true;
}

bool read_all(BIO *bio, void *data, size_t len) {
  char *p = static_cast<char *>(data);
  while (len > 0) {
    int n = static_cast<int>(std::min(len, kIoPiece));
    if (BIO_read(bio, p, n) != n) return false;
    p += n;
    len -= n;
  }
  return true;
}

// The request up to the text: key id length, key id, legacy flag, text
// length, in host byte order.
std::string request_head(const std::string &key_id, uint16_t legacy,
                         uint32_t text_len) {
  uint16_t key_len = static_cast<uint16_t>(key_id.size());
  std::string head;
  head.append(reinterpret_cast<const char *>(&key_len), sizeof key_len);
  head.append(key_id);
  head.append(reinterpret_cast<const char *>(&legacy), sizeof legacy);
  head.append(reinterpret_cast<const char *>(&text_len), sizeof text_len);
  return head;
}

// Reads the answer; its text (NUL-terminated) in *text.  The code, or -1
// (queued).
int read_answer(BIO *bio, OsslString *text) {
  uint16_t code = 0;
  if (!read_all(bio, &code, sizeof code))
    return KAVO_FAIL(-1, PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER));
  if (code != MNGLR_CODE_OK && code != MNGLR_CODE_REFUSED)
    return KAVO_FAIL(
        -1, PROXYLIBerr(F, PROXYLIB_R_INVALID_RESPONSE_CODE_FROM_MANGLER));
  uint32_t length = 0;
  if (!read_all(bio, &length, sizeof length))
    return KAVO_FAIL(-1, PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER));
  size_t len = length;
  if (len == 0)
    return KAVO_FAIL(-1,
                     PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_XML_FROM_MANGLER));
  if (len > MNGLR_MAX_RESPONSE_LEN) {
    PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER);
    ERR_add_error_data(1, "answer too long");
    return -1;
  }
  text->reset(static_cast<char *>(OPENSSL_malloc(len + 1)));
  if (!*text) return KAVO_FAIL(-1, PROXYLIBerr(F, ERR_R_MALLOC_FAILURE));
  if (!read_all(bio, text->get(), len))
    return KAVO_FAIL(-1, PROXYLIBerr(F, PROXYLIB_R_NO_RESPONSE_FROM_MANGLER));
  text->get()[len] = '\0';
  return code;
}

}  // namespace

extern "C" {

char *MNGLR_keyId(const char *producer, const char *database_id) {
  KAVO_REQUIRE("MNGLR_keyId", producer != nullptr && database_id != nullptr);
  // The key id splits at its last "_": a database id with "_" in it could
  // name another producer's database ("p1" + "x_y" = "p1_x" + "y").
  if (!UTIL_isPathComponent(database_id) || strchr(database_id, '_'))
    return nullptr;
  return UTIL_sprintf("%s_%s", producer, database_id);
}

int MNGLR_mangleXml(SoapMessage *message, int timeout) {
  KAVO_REQUIRE("MNGLR_mangleXml", message != nullptr);
  return MNGLR_mangleXmlFor(message, message->receiver, timeout);
}

int MNGLR_mangleXmlFor(SoapMessage *message, const char *producer,
                       int timeout) {
  KAVO_REQUIRE("MNGLR_mangleXml",
               message != nullptr && message->xml != nullptr);
  OsslString key_id(producer && message->encode
                        ? MNGLR_keyId(producer, message->encode)
                        : nullptr);
  if (!key_id || strlen(key_id.get()) > UINT16_MAX) {
    PROXYLIBerr(F, PROXYLIB_R_CANNOT_CREATE_MANGLER_KEY_ID);
    if (message->encode && !key_id)
      ERR_add_error_data(1,
                         "database id must be one path component "
                         "without \"_\"");
    return 0;
  }
  size_t text_len = strlen(message->xml);
  if (text_len > UINT32_MAX) {
    PROXYLIBerr(F, PROXYLIB_R_BIO_WRITE_FAILED);
    ERR_add_error_data(1, "text too long");
    return 0;
  }
  BioPtr bio = connect_mangler(timeout);
  if (!bio) return 0;
  std::string head = request_head(key_id.get(), message->rpc_encoded ? 1 : 0,
                                  static_cast<uint32_t>(text_len));
  if (!write_all(bio.get(), head.data(), head.size()) ||
      !write_all(bio.get(), message->xml, text_len))
    return KAVO_FAIL(0, PROXYLIBerr(F, PROXYLIB_R_BIO_WRITE_FAILED));
  // The text now belongs to the exchange.
  OPENSSL_free(message->xml);
  message->xml = nullptr;
  OsslString text;
  int code = read_answer(bio.get(), &text);
  if (code < 0) return 0;
  if (code == MNGLR_CODE_REFUSED) {
    PROXYLIBerr(F, PROXYLIB_R_NEGATIVE_RESPONSE_FROM_MANGLER);
    ERR_add_error_data(1, text.get());
    return 0;
  }
  message->xml = text.release();
  return 1;
}

}  // extern "C"
