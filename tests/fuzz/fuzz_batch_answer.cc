// The answer of the local batch-signing service: code, counted signature,
// counted combined message.  An accepted answer holds a signature within
// its cap and a combined message that encodes again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/asn1_types.h"
#include "proxylib/security/batchsign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  BIO *bio = BIO_new_mem_buf(data, static_cast<int>(size));
  if (!bio) return 0;
  unsigned char *signature = nullptr;
  size_t signature_len = 0;
  ASN1TBSCombinedMessage *combined = nullptr;
  if (readBatchAnswer(bio, &signature, &signature_len, &combined)) {
    if (!combined || signature_len > BATCH_MAX_DATA_LEN) __builtin_trap();
    unsigned char *der = nullptr;
    int len = i2d_ASN1TBSCombinedMessage(combined, &der);
    if (len <= 0 || static_cast<size_t>(len) > size) __builtin_trap();
    OPENSSL_free(der);
    OPENSSL_free(signature);
    ASN1TBSCombinedMessage_free(combined);
  }
  BIO_free(bio);
  ERR_clear_error();
  return 0;
}
