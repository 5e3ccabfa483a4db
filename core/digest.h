// Digest texts of bytes and certificates, and the key names of partners'
// Diffie-Hellman public keys.  Digest texts name certificates in the
// directory's validity records and in the configuration tree; key names
// identify partners and monitoring stations, so both forms are external.
#ifndef KAVO_CORE_DIGEST_H
#define KAVO_CORE_DIGEST_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// "%02X" per byte joined by ":" ("01:AB"); n = 0 gives "".  Null when
// memory runs out.
char *UTIL_digest_hex_encode(const void *bytes, size_t n);

// That text of the SHA-1 of the bytes (59 characters).
char *UTIL_binarySHA1HexDigest(const void *bytes, size_t n);

// That text of the digest of the certificate's DER encoding; md null means
// SHA-1.  Null with the failure queued.
char *CERT_hex_digest(X509 *cert, const EVP_MD *md);

// A hexadecimal text of even length n with ":" after every two characters
// but the last ("0AFF" -> "0A:FF"); null for a null text or an odd n.
char *UTIL_correctDigest(const char *text, size_t n);

// Size of the SHA-512 key name with its NUL (128 + 1).
#define PAIRSEAL2_KEYNAME_SIZE 129

// The key name of a public key text (the Base64 of the key's big-endian
// bytes; line breaks allowed): the upper-case hexadecimal SHA-512 of the
// decoded bytes, 128 characters.  A text that is not Base64 or decodes to
// nothing fails with PAIRSEAL2_KEYNAME "invalid encoded dh key".
char *PAIRSEAL2_keyname(const char *public_key_text);

// The same with MD5 (32 characters); failures under PAIRSEAL2_KEYNAME_MD5.
char *PAIRSEAL2_keyname_md5(const char *public_key_text);

// 33: the size of a buffer for an MD5 key name with its NUL.
int PAIRSEAL2_name_md5_size(void);

#ifdef __cplusplus
}
#endif

#endif
