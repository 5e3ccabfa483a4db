// Access-control lists arrive as text from the configuration tree and, on a
// slave, from the master's ACL-sync message (six length-prefixed blocks).
// The first input byte picks the reader: the ACL text parser, or the sync
// payload split whose ACL blocks then go through the text parser.  A split
// that succeeds must cover the input exactly with its blocks, and the
// payload writer must give the same bytes back.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "core/acl_payload.h"
#include "servgate/acl.h"

namespace {

constexpr size_t kBlocks = 6;
constexpr size_t kAclBlocks = 3;  // acl, gacl, sacl
constexpr size_t kLengthField = 4;

void parse_text(const uint8_t *data, size_t size) {
  ACL *acl = ACL_create_user("fuzz");
  if (!acl) return;
  if (ACL_parseText(acl, reinterpret_cast<const char *>(data), size)) {
    STACK_OF(OPENSSL_STRING) *subjects = ACL_listSubjects(acl);
    for (int i = 0; subjects && i < sk_OPENSSL_STRING_num(subjects); ++i) {
      STACK_OF(OPENSSL_STRING) *resources =
          ACL_listBySubject(acl, sk_OPENSSL_STRING_value(subjects, i));
      ACL_freeStringList(resources);
    }
    ACL_freeStringList(subjects);
  }
  ACL_free(acl);
}

void parse_payload(const uint8_t *data, size_t size) {
  const unsigned char *blocks[kBlocks] = {};
  size_t lengths[kBlocks] = {};
  if (!ACLPAY_parse(data, size, blocks, lengths)) return;
  const uint8_t *at = data;
  for (size_t i = 0; i < kBlocks; ++i) {
    at += kLengthField;
    if (blocks[i] != at || lengths[i] > size) __builtin_trap();
    at += lengths[i];
  }
  if (at != data + size) __builtin_trap();
  // The writer gives back the very bytes the reader took apart.
  size_t built_len = 0;
  unsigned char *built = ACLPAY_build(blocks, lengths, &built_len);
  if (!built || built_len != size || memcmp(built, data, size) != 0)
    __builtin_trap();
  OPENSSL_free(built);
  for (size_t i = 0; i < kAclBlocks; ++i) parse_text(blocks[i], lengths[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    parse_payload(data + 1, size - 1);
  else
    parse_text(data + 1, size - 1);
  ERR_clear_error();
  return 0;
}
