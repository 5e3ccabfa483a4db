// Batch signing: a signed message signed as one member of a batch by the
// local batch-signing service, which signs with the key of the smart card
// named by its serial number.  One exchange per connection on the Unix
// stream socket BATCH_SOCKET_PATH under the top directory, integers in
// host byte order:
//   request: serial length (2 bytes), serial, imprint length (4 bytes),
//            imprint (DER of the ASN1MessageImprint of tbsMessage's DER);
//   answer:  code (2 bytes: 0 success, 1 refused), length (4 bytes), data
//            (the signature, or the refusal's message); with code 0 then
//            combined length (4 bytes) and the DER of the
//            ASN1TBSCombinedMessage the signature covers.
// The message takes the answer only when the combined message lists its
// imprint and, for SIGM_batchSign, the signature verifies with the card's
// certificate.  Failures are queued under the UTIL library.
#ifndef KAVO_PROXYLIB_SECURITY_BATCHSIGN_H
#define KAVO_PROXYLIB_SECURITY_BATCHSIGN_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "proxylib/security/signedmessage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BATCH_SOCKET_PATH "/var/run/kavo.bulkstamp.socket"
// Size of the buffer the socket path is built in.
#define BATCH_PATH_BUFFER_SIZE 4097
// Seconds for each wait and for the whole exchange.
#define BATCH_SIGN_TIMEOUT 200
// Longest signature or refusal text taken from the service.
#define BATCH_MAX_DATA_LEN ((size_t)64 << 10)
// Longest combined message taken from the service.
#define BATCH_MAX_COMBINED_LEN ((size_t)16 << 20)

// Answer codes.
#define BATCH_CODE_OK 0
#define BATCH_CODE_REFUSED 1

// Signs sm as a batch member with the card of that serial number, whose
// certificate is cert, under md.  1, or 0 with the message left unsigned
// by the batch (no signature or combined message from this call).
int SIGM_batchSign(SIGM *sm, const char *card_serial, X509 *cert,
                   const EVP_MD *md);
// The same with another number of seconds for the exchange.
int SIGM_batchSignWithin(SIGM *sm, const char *card_serial, X509 *cert,
                         const EVP_MD *md, int timeout);

// The exchange alone: on success (the combined message lists the
// message's imprint) sets signature and tbsCombinedMessage.  1/0.
int calculateBatchSignature(ASN1SignedMessage *message, const char *card_serial,
                            const EVP_MD *md);

// Reads the service's answer (the layout above) from bio.  1 with the
// signature in *signature / *signature_len (OPENSSL_free) and the combined
// message in *combined (ASN1TBSCombinedMessage_free); 0 (queued) for a
// refusal, an unknown code, a short answer, a field longer than its cap or
// a combined message that is not one whole DER object.
int readBatchAnswer(BIO *bio, unsigned char **signature, size_t *signature_len,
                    ASN1TBSCombinedMessage **combined);

#ifdef __cplusplus
}
#endif

#endif
