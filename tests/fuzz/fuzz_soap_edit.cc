// The text edits splice into messages that came from outside.  Whatever
// the reader accepted (and can read again), an edit either refuses or
// yields a text that the reader accepts again with the change visible, and
// never reads out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "proxylib/soap/soap_edit.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

SoapMessage *reread(const SoapMessage *m) {
  return SOAPM_newFromXml(m->xml, strlen(m->xml));
}

void seal(SoapMessage *m) {
  if (m->encrypted || !SOAPM_setGlobalSealDone(m)) return;
  SoapMessage *again = reread(m);
  check(again != nullptr && again->encrypted == 1 && again->xmlns == m->xmlns);
  SOAPM_free(again);
}

void replace_consumer(SoapMessage *m) {
  static const char kName[] = "a<&>\"b";
  if (m->consumer_tag_with_prefix == nullptr ||
      !SOAPM_replaceConsumer(m, kName))
    return;
  SoapMessage *again = reread(m);
  check(again != nullptr && again->sender != nullptr &&
        strcmp(again->sender, kName) == 0);
  SOAPM_free(again);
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
  SoapMessage *m = SOAPM_newFromXml(text, size);
  if (m != nullptr) {
    // The reader's decoded text is not always readable again (a declared
    // encoding other than UTF-8 next to decoded references); only texts
    // that are can show an edit was sound.
    SoapMessage *unedited = reread(m);
    bool readable = unedited != nullptr;
    SOAPM_free(unedited);
    SoapMessage *ack = SOAPM_isRequest(m) && m->body_qname != nullptr
                           ? SOAPM_createAsyncAcknowledgement(m)
                           : nullptr;
    SOAPM_free(ack);
    if (readable && !SOAPM_isFault(m)) {
      seal(m);
      replace_consumer(m);
    }
    SOAPM_free(m);
  }
  ERR_clear_error();
  return 0;
}
