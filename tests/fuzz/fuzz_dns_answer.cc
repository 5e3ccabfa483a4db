// DNS answers come from the network: the parser must stay inside the
// message whatever it holds, and every record it hands out must be safe
// to read to its stated length.
#include <openssl/err.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include "core/dns_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  STACK_OF(Q_ANSWER) *answers = DNS_parseAnswer(data, size, 1);
  for (int i = 0; i < sk_Q_ANSWER_num(answers); i++) {
    const Q_ANSWER *a = sk_Q_ANSWER_value(answers, i);
    if (strnlen(a->name, sizeof a->name) == sizeof a->name) __builtin_trap();
    volatile unsigned char sum = 0;
    for (int j = 0; j < a->dataLength; j++) sum = sum + a->data[j];
    if (a->type == DNS_TYPE_TXT) OPENSSL_free(DNS_get_T_TXT(a));
  }
  Q_ANSWER_freeList(answers);
  ERR_clear_error();
  return 0;
}
