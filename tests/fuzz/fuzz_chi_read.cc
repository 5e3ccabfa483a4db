// The reader side of CHI takes whatever a remote security server sends:
// negotiation, codes, chunk lengths and bodies.  The peer's bytes come from
// the input through a source BIO; what we write goes nowhere.  The first
// byte picks our role, the message cap and the reading style.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>

#include "proxylib/transport/chi-proto.h"

namespace {

struct Source {
  const uint8_t *data;
  size_t left;
};

int source_read(BIO *b, char *buf, int len) {
  auto *s = static_cast<Source *>(BIO_get_data(b));
  size_t n = std::min<size_t>(s->left, len < 0 ? 0 : size_t(len));
  memcpy(buf, s->data, n);
  s->data += n;
  s->left -= n;
  return int(n);
}

int sink_write(BIO *, const char *, int len) { return len; }

long source_ctrl(BIO *, int cmd, long, void *) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD *source_method() {
  static BIO_METHOD *m = [] {
    BIO_METHOD *method =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fuzz source");
    BIO_meth_set_read(method, source_read);
    BIO_meth_set_write(method, sink_write);
    BIO_meth_set_ctrl(method, source_ctrl);
    BIO_meth_set_create(method, [](BIO *b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return method;
  }();
  return m;
}

constexpr size_t kCaps[] = {0, 100, 70000, CHI_DEFAULT_MAX_MESSAGE_SIZE};

void read_all(CHI *chi, bool streaming, size_t cap) {
  for (int messages = 0; messages < 64; ++messages) {
    unsigned code = 0;
    if (streaming) {
      if (CHI_readCode(chi, &code) < 0) return;
      if (code > 10) __builtin_trap();
      unsigned char *chunk = nullptr;
      size_t len = 0;
      long n;
      while ((n = CHI_readOneChunk(chi, &chunk, &len)) > 4) {
        if (len == 0 || len > CHI_READ_CHUNK_MAX || long(len) + 4 != n)
          __builtin_trap();
        OPENSSL_free(chunk);
      }
      if (n < 0) return;
    } else {
      unsigned char *body = nullptr;
      size_t len = 0;
      if (CHI_read(chi, &code, &body, &len) < 0) {
        if (body != nullptr || len != 0) __builtin_trap();
        return;
      }
      if (code == 7 || body == nullptr || body[len] != 0) __builtin_trap();
      if (len > cap) __builtin_trap();  // code 6 included
      OPENSSL_free(body);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  Source source = {data + 1, size - 1};
  BIO *bio = BIO_new(source_method());
  BIO_set_data(bio, &source);
  CHI *chi = CHI_init(bio);
  size_t cap = kCaps[(mode >> 1) & 3];
  CHI_setMaxMessageSize(chi, cap);
  bool client = mode & 1;
  // A client negotiates and ends its (empty) turn on its first read.
  if (client && CHI_getProtocolVersion(chi) < 0) {
    CHI_free(chi);
    ERR_clear_error();
    return 0;
  }
  read_all(chi, mode & 8, cap);
  CHI_free(chi);
  ERR_clear_error();
  return 0;
}
