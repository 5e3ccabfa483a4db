// DBUF: a growable byte buffer with a read position.  The MIME parser and
// the part decoders keep the bytes that have arrived but are not consumed
// yet in one: data is appended at the end, read from the read position,
// searched for a delimiter, and the consumed front is cut away.
//
// The record is embedded in its owner; this module never allocates one.
// The storage comes from the OpenSSL allocator and holds arbitrary bytes
// (no terminating NUL).  A null buffer, or a null data or delimiter
// argument where one is required, stops the program.
#ifndef KAVO_PROXYLIB_SOAP_DBUFFER_H
#define KAVO_PROXYLIB_SOAP_DBUFFER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  unsigned char *data;  // the allocation, or null when nothing is allocated
  uint64_t length;      // bytes stored
  uint64_t capacity;    // bytes allocated
  uint64_t position;    // read position, 0 <= position <= length
} DBUF;

// All fields zero; nothing is allocated.
void DBUF_init(DBUF *buf);
// Frees the storage and re-initialises.
void DBUF_clear(DBUF *buf);

unsigned char *DBUF_peekBuffer(const DBUF *buf);
uint64_t DBUF_getPos(const DBUF *buf);
// 1, or 0 (nothing changes) when pos is beyond the stored bytes.
int DBUF_seekPos(DBUF *buf, uint64_t pos);
// Moves the position by a signed offset; 0 (nothing changes) when the
// result would fall below 0 or beyond the stored bytes.
int DBUF_seek(DBUF *buf, int64_t offset);
// Unread bytes: length - position.
uint64_t DBUF_dataAvailable(const DBUF *buf);

// Appends n bytes (n = 0 does nothing).  Growth is exact: past the capacity
// the storage is resized to length + n.  0 when the resize fails; the
// buffer is then unchanged.
int DBUF_appendData(DBUF *buf, const void *data, size_t n);
// Copies min(n, available) unread bytes to out; the position stays.
size_t DBUF_copyData(const DBUF *buf, void *out, size_t n);
// The same, then advances the position past the copied bytes.
size_t DBUF_readData(DBUF *buf, void *out, size_t n);

// The first occurrence of needle in haystack, or null.  An empty needle
// matches at the start; null pointers are allowed only with size 0.
const void *d_memstr(const void *haystack, size_t haystack_size,
                     const void *needle, size_t needle_size);

// Unread bytes up to and including the first delimiter among them; 0 when
// it does not occur or is empty.
uint64_t DBUF_requestBufLen(const DBUF *buf, const void *delim,
                            size_t delim_len);
// Reads the unread bytes up to and including the delimiter (a text), or all
// of them when it does not occur, at most out_size; 0 when nothing is unread.
size_t DBUF_readUntil(DBUF *buf, void *out, size_t out_size, const char *delim);

// Drops the consumed bytes in front of the read position.
void DBUF_cut(DBUF *buf);
// DBUF_cut, then shrinks the storage to the stored bytes (frees it when
// none are left).  A failed shrink keeps the old storage.
void DBUF_compact(DBUF *buf);

#ifdef __cplusplus
}
#endif

#endif
