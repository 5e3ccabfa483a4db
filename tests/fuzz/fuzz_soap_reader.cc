// The SOAP reader takes queries and answers from information systems,
// adapters and remote security servers.  Besides staying within bounds, a
// message it accepts must be one it can describe: a known type, the text
// kept whole, and the fields that type promises.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  xmlInitParser();
  ERR_load_SOAPM_strings();
  ERR_load_SOAPR_strings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = size ? reinterpret_cast<const char *>(data) : "";

  char *decoded = SOAPR_decodeCharRefs(text, size);
  check(decoded != nullptr && strlen(decoded) <= size);
  OPENSSL_free(decoded);

  SoapMessage *m = SOAPM_newFromXml(text, size);
  if (m != nullptr) {
    check(m->xml != nullptr && strlen(m->xml) <= size);
    check(m->type >= SOAPM_TYPE_UNKNOWN && m->type <= SOAPM_TYPE_FAULT);
    if (SOAPM_isFault(m)) check(m->faultcode != nullptr);
    if (SOAPM_isRequest(m) || SOAPM_isResponse(m))
      check(m->query_name != nullptr);
    if (m->receiver != nullptr && m->query_name != nullptr) {
      check(SOAPM_queryNameWithoutVersionLength(m) <= strlen(m->query_name));
      SOAPM_isLegacyRequest(m);
    }
    // Every array item is a whole text inside what the record owns.
    for (int i = 0; i < sk_OPENSSL_STRING_num(m->string_array); ++i) {
      const char *item = sk_OPENSSL_STRING_value(m->string_array, i);
      check(item != nullptr && strlen(item) <= size);
    }
    SOAPM_checkConsistency(m, m);
    SOAPM_free(m);
  }
  ERR_clear_error();
  return 0;
}
