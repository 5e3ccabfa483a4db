/*
 * Packs six configuration fields into one length-prefixed payload, takes such a payload apart
 * again, and computes a SHA-1 checksum over the fields. The C entry points turn pointer and length
 * arrays into string views and hand them to the namespace functions. Building takes two passes:
 * size() checks and measures, then write() fills a buffer of just that size. Parsing copies no
 * field bytes, so its results are valid only while the input buffer is.
 */
#include "core/acl_payload.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdint.h>

#include "core/digest.h"
#include "core/ptr.h"

extern "C" const char *const ACLPAY_FIELDS[ACLPAY_FIELD_COUNT] = {
    ACLPAY_FIELD_ACL,           ACLPAY_FIELD_GACL,
    ACLPAY_FIELD_SACL,          ACLPAY_FIELD_QUERY_LIST,
    ACLPAY_FIELD_CONSUMER_LIST, ACLPAY_FIELD_GROUP_LIST,
};

namespace kavo::aclpay {

namespace {

constexpr size_t kLengthWord = 4;

}  // namespace

bool read(Cursor in, Fields *out) {
  Fields fields;
  for (std::string_view &field : fields) {
    uint32_t n = 0;
    if (!in.u32(&n) || !in.bytes(n, &field)) return false;
  }
  // Bytes after the sixth block make the whole payload invalid. The caller's fields are assigned
  // only past this check, so a failure leaves them as they were.
  if (!in.empty()) return false;
  *out = fields;
  return true;
}

bool size(const Fields &fields, size_t *out) {
  size_t total = 0;
  for (std::string_view field : fields) {
    // Each length must fit its word, and the sum must not wrap.
    if (field.size() > UINT32_MAX) return false;
    size_t block = kLengthWord + field.size();
    // An unsigned sum that wraps comes out smaller than before, which is what this detects. Six
    // empty fields give 6 * 4 = 24 bytes, so a payload is never empty.
    if (total + block < total) return false;
    total += block;
  }
  *out = total;
  return true;
}

bool write(const Fields &fields, Writer *out) {
  for (std::string_view field : fields) {
    // The cast loses nothing only because size() has already refused fields longer than
    // UINT32_MAX; call it first.
    if (!out->put_u32(static_cast<uint32_t>(field.size())) ||
        !out->put_bytes(field))
      return false;
  }
  return true;
}

char *checksum(const Fields &fields) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr))
    return nullptr;
  for (std::string_view field : fields)
    if (!EVP_DigestUpdate(ctx.get(), field.data(), field.size()))
      return nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), digest, &len)) return nullptr;
  // SHA-1 gives 20 bytes, hence 40 hex digits and 19 colons, 59 characters.
  return UTIL_digest_hex_encode(digest, len);
}

}  // namespace kavo::aclpay

namespace {

kavo::aclpay::Fields views_of(
    const unsigned char *const fields[ACLPAY_FIELD_COUNT],
    const size_t lengths[ACLPAY_FIELD_COUNT]) {
  kavo::aclpay::Fields views;
  for (size_t i = 0; i < views.size(); ++i)
    views[i] = {reinterpret_cast<const char *>(fields[i]), lengths[i]};
  return views;
}

}  // namespace

extern "C" {

int ACLPAY_parse(const unsigned char *data, size_t length,
                 const unsigned char *blocks[ACLPAY_FIELD_COUNT],
                 size_t lengths[ACLPAY_FIELD_COUNT]) {
  kavo::aclpay::Fields fields;
  if (!data || !kavo::aclpay::read(kavo::Cursor(data, length), &fields))
    return 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    blocks[i] = reinterpret_cast<const unsigned char *>(fields[i].data());
    lengths[i] = fields[i].size();
  }
  return 1;
}

unsigned char *ACLPAY_build(
    const unsigned char *const fields[ACLPAY_FIELD_COUNT],
    const size_t lengths[ACLPAY_FIELD_COUNT], size_t *payload_len) {
  const kavo::aclpay::Fields views = views_of(fields, lengths);
  size_t total = 0;
  if (!kavo::aclpay::size(views, &total)) return nullptr;
  auto *out = static_cast<unsigned char *>(OPENSSL_malloc(total));
  if (!out) return nullptr;
  kavo::Writer writer(out, total);
  if (!kavo::aclpay::write(views, &writer)) {
    OPENSSL_free(out);
    return nullptr;
  }
  *payload_len = total;
  return out;
}

char *ACLPAY_checksum(const unsigned char *const fields[ACLPAY_FIELD_COUNT],
                      const size_t lengths[ACLPAY_FIELD_COUNT]) {
  return kavo::aclpay::checksum(views_of(fields, lengths));
}

}  // extern "C"
