// The system's DER records arrive from peers (signed messages, exported
// mangler keys), from the query log and from the monitoring sockets.  The
// first input byte picks the type, the rest is its DER.  Whatever decodes
// must encode again, stably, and exactly as it came when it came as
// canonical DER: peers sign and the log chains these bytes.
#include <stddef.h>
#include <stdint.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <span>

#include "core/asn1_types.h"
#include "tests/fuzz/der_canonical.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The DER of value, or null; OPENSSL_free.
unsigned char *encode(const ASN1_ITEM *it, const ASN1_VALUE *value, int *len) {
  unsigned char *der = nullptr;
  *len = ASN1_item_i2d(value, &der, it);
  return *len > 0 ? der : nullptr;
}

// What every decoded value must allow.  input is the bytes it was decoded
// from.  Canonical input comes back byte for byte.  OpenSSL also takes
// some non-DER forms, and a few of them it writes back in a form that no
// longer decodes (a long-form tag 0 inside an ANY comes back as
// end-of-contents); what does decode again must then stay as it is.
void check_value(const ASN1_ITEM *it, const ASN1_VALUE *value,
                 std::span<const uint8_t> input) {
  int len = 0;
  unsigned char *der = encode(it, value, &len);
  // A value that decoded always encodes: the decoder checked what the
  // encoder needs.
  check(der != nullptr);
  check(UTIL_compareASNObjects(it, value, value) == 1);
  ASN1MessageImprint *hash = UTIL_hashDEREncoding(it, EVP_sha256(), value);
  check(hash != nullptr);
  ASN1MessageImprint_free(hash);
  bool canonical = kavo::fuzz::DerCheck::is_canonical(input);
  if (canonical)
    check(static_cast<size_t>(len) == input.size() &&
          std::memcmp(der, input.data(), input.size()) == 0);

  ASN1_VALUE *again = UTIL_decodeWhole(it, der, static_cast<size_t>(len));
  check(again != nullptr || !canonical);
  if (again != nullptr) {
    int len2 = 0;
    unsigned char *der2 = encode(it, again, &len2);
    check(der2 != nullptr && len2 == len &&
          std::memcmp(der, der2, static_cast<size_t>(len)) == 0);
    check(UTIL_compareASNObjects(it, value, again) == 1);
    OPENSSL_free(der2);
    ASN1_item_free(again, it);
  }
  OPENSSL_free(der);
}

// The typed d2i, as the readers call it: one object, bytes after it left
// alone.  The whole-input decoder must agree with it.
template <class T, T *(*D2i)(T **, const unsigned char **, long),
          void (*Free)(T *)>
void fuzz_type(const ASN1_ITEM *it, std::span<const uint8_t> der,
               T *(*dup)(const T *) = nullptr) {
  const unsigned char *cursor = der.data();
  T *value = D2i(nullptr, &cursor, static_cast<long>(der.size()));
  size_t used = static_cast<size_t>(cursor - der.data());
  // The whole-input decoder takes one object in its one DER form, so what
  // it gives encodes back to the very bytes; canonical input always passes.
  ASN1_VALUE *whole = UTIL_decodeWhole(it, der.data(), der.size());
  if (whole != nullptr) {
    check(value != nullptr && used == der.size());
    int len = 0;
    unsigned char *again = encode(it, whole, &len);
    check(again != nullptr && static_cast<size_t>(len) == der.size() &&
          std::memcmp(again, der.data(), der.size()) == 0);
    OPENSSL_free(again);
  } else {
    check(value == nullptr || used != der.size() ||
          !kavo::fuzz::DerCheck::is_canonical(der));
  }
  ERR_clear_error();
  ASN1_item_free(whole, it);
  if (value == nullptr) return;
  check(used > 0 && used <= der.size());
  const auto *as_value = reinterpret_cast<const ASN1_VALUE *>(value);
  check_value(it, as_value, der.first(used));
  if (dup != nullptr) {
    // The copy is made by encoding and decoding, so it fails where
    // check_value lets the re-encoding not decode.
    T *copy = dup(value);
    check(copy != nullptr ||
          !kavo::fuzz::DerCheck::is_canonical(der.first(used)));
    if (copy != nullptr) check(UTIL_compareASNObjects(it, value, copy) == 1);
    Free(copy);
  }
  Free(value);
}

// The attachments list has an item and no typed functions.
void fuzz_imprints(std::span<const uint8_t> der) {
  const ASN1_ITEM *it = ASN1_ITEM_rptr(ASN1MessageImprints);
  const unsigned char *cursor = der.data();
  ASN1_VALUE *value =
      ASN1_item_d2i(nullptr, &cursor, static_cast<long>(der.size()), it);
  if (value == nullptr) return;
  check_value(it, value, der.first(static_cast<size_t>(cursor - der.data())));
  ASN1_item_free(value, it);
}

#define TYPE(T) fuzz_type<T, d2i_##T, T##_free>(ASN1_ITEM_rptr(T), der)
#define TYPE_DUP(T) \
  fuzz_type<T, d2i_##T, T##_free>(ASN1_ITEM_rptr(T), der, T##_dup)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> der(data + 1, size - 1);
  switch (data[0] % 16) {
    case 0:
      TYPE_DUP(ASN1MessageImprint);
      break;
    case 1:
      TYPE(ASN1TBSMessage);
      break;
    case 2:
      TYPE(ASN1TBSCombinedMessage);
      break;
    case 3:
      TYPE_DUP(ASN1SignedMessage);
      break;
    case 4:
      TYPE(ASN1LinkingStep);
      break;
    case 5:
      TYPE(ASN1VariableValue);
      break;
    case 6:
      TYPE(ASN1MonitorVariable);
      break;
    case 7:
      TYPE(ASN1MonitorMessage);
      break;
    case 8:
      TYPE(ASN1TBSGroupMember);
      break;
    case 9:
      TYPE_DUP(ASN1SignedMessageInfo);
      break;
    case 10:
      TYPE_DUP(ASN1EncryptedSignedMessage);
      break;
    case 11:
      TYPE_DUP(ASN1PlainOrEncryptedSignedMessage);
      break;
    case 12:
      TYPE(ASN1TBSEncryptedManglerKey);
      break;
    case 13:
      TYPE_DUP(ASN1SignedEncryptedManglerKey);
      break;
    case 14:
      TYPE(ASN1QCStatement);
      break;
    case 15:
      fuzz_imprints(der);
      break;
  }
  ERR_clear_error();
  return 0;
}
