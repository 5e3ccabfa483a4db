// The fixed 180-byte header of a partner-encrypted packet: version and
// algorithm identifiers, the hour counter, the packet key encrypted under
// the hour key, and the key names of sender and recipient.  The header is
// not covered by the payload's integrity check: the sender's identity in it
// is a claim that only a successful decode with that sender's keys confirms.
#ifndef KAVO_CORE_SKIP_H
#define KAVO_CORE_SKIP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SKIP_HEADER_LENGTH 180
#define SKIP_KP_LENGTH 24
#define SKIP_ID_LENGTH 64
#define SKIP_MD5_LENGTH 16

// 180.
int skip_overhead(void);

// Writes the header into out (180 bytes); *out_len = 180.  0.
int encode_skip(unsigned char *out, size_t *out_len, uint32_t counter,
                const unsigned char *kp, const unsigned char *snsid,
                const unsigned char *snsid_md5, const unsigned char *dnsid);

// Checks the fixed bytes and reads the hour counter.  0 or -1.
int decode_skip_fixed(const unsigned char *packet, size_t len,
                      uint32_t *counter);

// Copy one field out; -1 ("packet too short") when the packet does not
// reach the field's end.
int decode_skip_kp(const unsigned char *packet, size_t len, unsigned char *out);
int decode_skip_snsid(const unsigned char *packet, size_t len,
                      unsigned char *out);
int decode_skip_snsid_md5(const unsigned char *packet, size_t len,
                          unsigned char *out);
int decode_skip_dnsid(const unsigned char *packet, size_t len,
                      unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
