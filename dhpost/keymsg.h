// The key-exchange message: the security server's DH public key text, then
// one entry per organisation certificate (role, name, the certificate's
// SHA-1, the organisation's SHA-512 signature over the key text).  Every
// length is 32-bit big-endian; the central key intake reads exactly this.
#ifndef KAVO_DHPOST_KEYMSG_H
#define KAVO_DHPOST_KEYMSG_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeyMessage KeyMessage;

// The public key text of a DH private key text, or null (logged).
char *getPublicKey(const char *private_key_text);

// A message holding the public key of the private key; null (logged).
KeyMessage *KEYMSG_new(const char *private_key_text);
void KEYMSG_free(KeyMessage *msg);

// Appends one entry; role is 'P' or 'C'.  0 or -1 (logged).
int KEYMSG_add(KeyMessage *msg, EVP_PKEY *key, const EVP_MD *md, X509 *cert,
               char role, const char *organisation);
// Appends the signature of the key text with its length.
int KEYMSG_addSignature(KeyMessage *msg, EVP_PKEY *key, const EVP_MD *md);
// Appends n as 4 bytes big-endian, then the bytes.
int KEYMSG_addBufAndLen(KeyMessage *msg, const void *bytes, size_t n);
// Appends the bytes, growing the buffer to length + n + 1000 when short.
int KEYMSG_addBuf(KeyMessage *msg, const void *bytes, size_t n);

const unsigned char *KEYMSG_data(const KeyMessage *msg);
size_t KEYMSG_length(const KeyMessage *msg);
// Bytes allocated, for the growth tests.
size_t KEYMSG_capacity(const KeyMessage *msg);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using KeyMessagePtr = Ptr<KeyMessage, KEYMSG_free>;
}  // namespace kavo
#endif

#endif
