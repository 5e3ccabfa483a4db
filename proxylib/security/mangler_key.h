// Sharing an aggregate database's mangler key between two producers.  The
// exporting producer encrypts the key (stored under the master password in
// its branch, field "mangler_key" of "aggregate_dbs/<database id>") for
// the receiving producer's RSA certificate with RSAES-OAEP and signs the
// result with its own current key (SHA-512 with RSA), as the DER of an
// ASN1SignedEncryptedManglerKey; the receiving producer checks the
// signature against the sender's certificates and decrypts the key with
// its current, else its new private key.
//
// Producer names and database ids name branches of the configuration tree
// and must each be one path component.  Failures are queued under PROXYLIB
// (proxylib/proxylib_err.h).  Null required arguments abort naming the
// operation.  Mangler keys and private keys are wiped when freed.
#ifndef KAVO_PROXYLIB_SECURITY_MANGLER_KEY_H
#define KAVO_PROXYLIB_SECURITY_MANGLER_KEY_H

#include <stddef.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/asn1_types.h"
#include "core/tree_paths.h"

#ifdef __cplusplus
extern "C" {
#endif

// The branch holding one branch per producer.
#define MNGLR_PRODUCERS_BRANCH TREEPATH_PRODUCERS
#define MNGLR_DATABASES_BRANCH "aggregate_dbs"
#define MNGLR_KEY_FIELD "mangler_key"

// Import status values.
#define MNGLR_IMPORT_OK 0
#define MNGLR_IMPORT_UNDECODABLE 1
#define MNGLR_IMPORT_OTHER_DATABASE 2
#define MNGLR_IMPORT_UNKNOWN_SIGNER 3
#define MNGLR_IMPORT_CHECK_FAILED 4
#define MNGLR_IMPORT_INVALID 5
#define MNGLR_IMPORT_NO_KEY 6

// The DER of the exported key for the receiving certificate, in a new
// buffer (OPENSSL_free) of *len bytes; null on failure.
unsigned char *MNGLR_getKeyForExport(const char *producer,
                                     const char *database_id, X509 *receiver,
                                     size_t *len);
// The mangler key that der carries for the producer's database, in a new
// buffer of *key_len bytes (free with OPENSSL_clear_free), signed by one
// of senders; null on failure.  *status (either out argument may be null)
// is one of MNGLR_IMPORT_*.
unsigned char *MNGLR_extractImportedKey(const char *producer,
                                        const char *database_id,
                                        const STACK_OF(X509) * senders,
                                        const unsigned char *der,
                                        size_t der_len, size_t *key_len,
                                        int *status);

// The unsigned structure: the encrypted key, the database id and the
// receiving certificate's key algorithm and SHA-512 imprint.
ASN1SignedEncryptedManglerKey *createManglerKey(const unsigned char *encrypted,
                                                size_t len,
                                                const char *database_id,
                                                X509 *receiver);
// Signs the body with key (RSA) under md and names cert by its imprint.
int MNGLR_signManglerKey(ASN1SignedEncryptedManglerKey *key_info, EVP_PKEY *key,
                         X509 *cert, const EVP_MD *md);
// 1 valid, 0 invalid, -1 error; only sha512WithRSAEncryption is accepted.
int MNGLR_verifyManglerKey(const ASN1SignedEncryptedManglerKey *key_info,
                           X509 *cert);

// RSAES-OAEP decryption with the private key: a new buffer of *out_len
// bytes (free with OPENSSL_clear_free), or null.
unsigned char *decryptKey(const unsigned char *encrypted, size_t len,
                          EVP_PKEY *key, size_t *out_len);
// The producer's "new_key" when new_key is non-zero, else "current_key".
EVP_PKEY *readProducerKey(const char *producer, int new_key);

#ifdef __cplusplus
}
#endif

#endif
