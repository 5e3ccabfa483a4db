// HTTP header collection: the headers of a query carried between the
// adapter client and the proxies.  The packed form -- for each header in
// the order added, the name, a NUL, the value, a NUL; nothing else -- is
// also what travels between security servers, so blocks appended from
// outside are checked before they are taken in.
#ifndef KAVO_CORE_HTTPHC_H
#define KAVO_CORE_HTTPHC_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HTTPHC_st HTTPHC;

// An empty collection; null when memory runs out.
HTTPHC *HTTPHC_new(void);
void HTTPHC_free(HTTPHC *hc);

// Appends one pair.  The name must be an HTTP token (RFC 9110) and the
// value must not hold CR or LF; otherwise HTTPHC_ADD_HEADER "invalid
// argument" and the collection is unchanged.  Out of memory: "malloc
// failure" and the collection is left empty.  1 or 0.
int HTTPHC_addHeader(HTTPHC *hc, const char *name, const char *value);

// Appends n bytes of packed pairs.  The block must end with a NUL, hold an
// even number of NUL-ended fields, every name an HTTP token and no value
// with CR or LF; otherwise HTTPHC_ADD_HEADERS "invalid argument" and the
// collection is unchanged.  n = 0 appends nothing and succeeds.  Out of
// memory: "malloc failure", collection left empty.  1 or 0.
int HTTPHC_addHeaders(HTTPHC *hc, const void *bytes, size_t n);

// The value of the first pair whose name equals name without regard to
// case, borrowed; null when there is none.
const char *HTTPHC_getHeader(const HTTPHC *hc, const char *name);

// Walks the pairs in order.  Start with *pos = 0; each call puts the next
// pair's name and value (borrowed, NUL-ended) and moves *pos past it; 0
// when no pair is left.
int HTTPHC_next(const HTTPHC *hc, size_t *pos, const char **name,
                const char **value);

// Writes every pair as "name: value\r\n" in order; 0 as soon as a write
// fails, else 1.
int HTTPHC_writeHeaders(const HTTPHC *hc, FILE *stream);

// The packed bytes (borrowed; null when empty) and their length.
const char *HTTPHC_getData(const HTTPHC *hc);
size_t HTTPHC_getDataLen(const HTTPHC *hc);

// 1 when name is an HTTP token (non-empty, tchar characters only).
int HTTPHC_isToken(const char *name);

// 0 for headers that must not be forwarded from a remote security server
// to an adapter or printed into a CGI answer: framing, hop-by-hop and CGI
// control headers (Content-Length, Transfer-Encoding, Connection,
// Keep-Alive, Host, TE, Trailer, Upgrade, Expect, Proxy-*, Status,
// Location), compared without regard to case; 1 for any other name.
int HTTPHC_isForwardable(const char *name);

// 1 for headers that change how a body is read (Content-Type,
// Content-Transfer-Encoding, Content-Encoding, Transfer-Encoding), compared
// without regard to case; 0 for any other name.  Such headers describe
// bytes we verified, so we write them ourselves and never take them from a
// peer.
int HTTPHC_isBodyHeader(const char *name);

#ifdef __cplusplus
}

#include "core/ptr.h"

namespace kavo {
using HttphcPtr = Ptr<HTTPHC, HTTPHC_free>;
}  // namespace kavo
#endif

#endif
