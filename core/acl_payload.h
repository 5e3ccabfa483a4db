// The ACL synchronisation payload: the data of CHI message code 8, which
// permpush on a master writes and servgate on a slave reads.  Six blocks
// in the order of ACLPAY_FIELDS, each a 4-byte big-endian length and that
// many bytes, and nothing after them: the raw contents of the producer's
// configuration fields.  A block of length 0 is an empty field.  The ACL
// checksum, which slaves store and the master records for each slave it
// synchronised, is the SHA-1 of the same fields joined in the same order
// without their lengths.
#ifndef KAVO_CORE_ACL_PAYLOAD_H
#define KAVO_CORE_ACL_PAYLOAD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The producer branch's fields the payload carries: the user, group and
// seal ACLs, then the query, consumer and group lists.
#define ACLPAY_FIELD_ACL "acl"
#define ACLPAY_FIELD_GACL "gacl"
#define ACLPAY_FIELD_SACL "sacl"
#define ACLPAY_FIELD_QUERY_LIST "query_list"
#define ACLPAY_FIELD_CONSUMER_LIST "consumer_list"
#define ACLPAY_FIELD_GROUP_LIST "group_list"
#define ACLPAY_FIELD_COUNT 6

// The six names in payload order.
extern const char *const ACLPAY_FIELDS[ACLPAY_FIELD_COUNT];

// 1 when data is exactly six blocks; their starts (into data) and lengths
// in the arrays.  0 otherwise, the arrays then undefined.
int ACLPAY_parse(const unsigned char *data, size_t length,
                 const unsigned char *blocks[ACLPAY_FIELD_COUNT],
                 size_t lengths[ACLPAY_FIELD_COUNT]);

// The payload of the fields: a new OPENSSL_malloc'd buffer and its length,
// or null (a field longer than its length word can say, or no memory).
unsigned char *ACLPAY_build(
    const unsigned char *const fields[ACLPAY_FIELD_COUNT],
    const size_t lengths[ACLPAY_FIELD_COUNT], size_t *payload_len);

// The ACL checksum of the fields as colon-separated upper-case hex pairs
// ("AB:CD:...", 59 characters): a new OPENSSL_malloc'd text, or null when
// memory runs out.
char *ACLPAY_checksum(const unsigned char *const fields[ACLPAY_FIELD_COUNT],
                      const size_t lengths[ACLPAY_FIELD_COUNT]);

#ifdef __cplusplus
}

#include <array>
#include <string_view>

#include "core/cursor.h"

namespace kavo::aclpay {

using Fields = std::array<std::string_view, ACLPAY_FIELD_COUNT>;

// The six blocks of the whole input, or false (input unread).
bool read(Cursor in, Fields *out);
// Bytes the payload of fields takes; false when a field does not fit its
// length word.
bool size(const Fields &fields, size_t *out);
// Puts the payload; false (and a partial write) when out is too short.
bool write(const Fields &fields, Writer *out);
// The ACL checksum of fields (see ACLPAY_checksum).
char *checksum(const Fields &fields);

}  // namespace kavo::aclpay
#endif

#endif
