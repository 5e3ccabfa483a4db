// Monitoring messages come as datagrams from any local process that can
// reach the daemons' sockets.  Decoding and every reader of a parameter
// must hold up whatever the bytes; a message that decodes encodes again,
// exactly as it came when it came as canonical DER.
#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstring>
#include <span>

#include "core/monitormessage.h"
#include "tests/fuzz/der_canonical.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads parameter number both ways, as a daemon does that does not trust
// the sender to have used the right kind.
void read_parameter(const MonitorMessage *m, int number) {
  int value = 0;
  (void)MM_getInteger(m, number, &value);
  unsigned char *bytes = nullptr;
  size_t length = 0;
  if (MM_getString(m, number, &bytes, &length) == 0) {
    check(bytes != nullptr && length > 0 && bytes[length] == '\0');
    volatile unsigned char sum = 0;
    for (size_t i = 0; i < length; ++i) sum = sum + bytes[i];
    OPENSSL_free(bytes);
  }
  check(MOPO_getParamName(number, 0) != nullptr);
}

void check_encoding(const MonitorMessage *m, std::span<const uint8_t> input) {
  unsigned char *der = nullptr;
  size_t len = 0;
  check(MM_encode(m, &der, &len) == 0);
  if (kavo::fuzz::DerCheck::is_canonical(input))
    check(len == input.size() && std::memcmp(der, input.data(), len) == 0);
  MonitorMessage *again = MM_decode(der, len);
  check(again != nullptr);
  unsigned char *der2 = nullptr;
  size_t len2 = 0;
  check(MM_encode(again, &der2, &len2) == 0);
  check(len2 == len && std::memcmp(der, der2, len) == 0);
  OPENSSL_free(der2);
  MM_free(again);
  OPENSSL_free(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  MonitorMessage *m = MM_decode(data, size);
  if (m == nullptr) {
    ERR_clear_error();
    return 0;
  }
  int type = 0;
  (void)MM_getMessageType(m, &type);
  int count = MM_getParamCount(m);
  check(count >= 0);
  for (int i = 0; i < count; ++i) {
    const ASN1MonitorVariable *v =
        sk_ASN1MonitorVariable_value(m->variables, i);
    int64_t number = 0;
    if (v && v->type && ASN1_INTEGER_get_int64(&number, v->type) &&
        number >= INT_MIN && number <= INT_MAX)
      read_parameter(m, static_cast<int>(number));
  }
  // Numbers that are in no message, and the ones the daemons ask for.
  static const int kOther[] = {0,
                               -1,
                               INT_MIN,
                               INT_MAX,
                               PARAM_queryName,
                               PARAM_errorCode,
                               PARAM_firstProducerStateParam};
  for (int number : kOther) read_parameter(m, number);
  check_encoding(m, std::span<const uint8_t>(data, size));
  MM_free(m);
  ERR_clear_error();
  return 0;
}
