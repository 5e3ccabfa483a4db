/*
 * Stores incoming bytes in one contiguous allocation and hands them out from a read position that
 * moves separately from the end of the data. Appending extends the tail, reads and seeks move the
 * position, and cutting slides the unread rest to the front. The functions rely on position <=
 * length <= capacity, so a record must be initialised before any other call. Growing, cutting,
 * compacting or clearing can make earlier pointers into the storage stale.
 */
#include "proxylib/soap/dbuffer.h"

#include <openssl/crypto.h>

#include <cstring>

#include "core/check.h"

namespace {

uint64_t available(const DBUF *buf) { return buf->length - buf->position; }

const unsigned char *unread(const DBUF *buf) {
  return buf->data ? buf->data + buf->position : nullptr;
}

}  // namespace

extern "C" {

// Overwrites the fields without freeing, so a buffer that already holds storage goes through
// DBUF_clear instead.
void DBUF_init(DBUF *buf) {
  KAVO_REQUIRE("DBUF_init", buf != nullptr);
  *buf = DBUF{};
}

void DBUF_clear(DBUF *buf) {
  KAVO_REQUIRE("DBUF_clear", buf != nullptr);
  OPENSSL_free(buf->data);
  DBUF_init(buf);
}

unsigned char *DBUF_peekBuffer(const DBUF *buf) {
  KAVO_REQUIRE("DBUF_peekBuffer", buf != nullptr);
  return buf->data;
}

uint64_t DBUF_getPos(const DBUF *buf) {
  KAVO_REQUIRE("DBUF_getPos", buf != nullptr);
  return buf->position;
}

int DBUF_seekPos(DBUF *buf, uint64_t pos) {
  KAVO_REQUIRE("DBUF_seekPos", buf != nullptr);
  if (pos > buf->length) return 0;
  buf->position = pos;
  return 1;
}

int DBUF_seek(DBUF *buf, int64_t offset) {
  KAVO_REQUIRE("DBUF_seek", buf != nullptr);
  if (offset < 0) {
    // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
    // after it: offset -3 gives -(-2) + 1 = 3.
    uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
    if (back > buf->position) return 0;
    return DBUF_seekPos(buf, buf->position - back);
  }
  uint64_t forward = static_cast<uint64_t>(offset);
  // Comparing with the unread count avoids a sum of position and offset that could wrap.
  if (forward > available(buf)) return 0;
  return DBUF_seekPos(buf, buf->position + forward);
}

uint64_t DBUF_dataAvailable(const DBUF *buf) {
  KAVO_REQUIRE("DBUF_dataAvailable", buf != nullptr);
  return available(buf);
}

int DBUF_appendData(DBUF *buf, const void *data, size_t n) {
  KAVO_REQUIRE("DBUF_appendData", buf != nullptr);
  if (n == 0) return 1;
  KAVO_REQUIRE("DBUF_appendData", data != nullptr);
  if (n > SIZE_MAX - buf->length) return 0;
  uint64_t needed = buf->length + n;
  if (needed > buf->capacity) {
    // The result goes to a local first, because a failed resize leaves the old block allocated and
    // buf->data must still own it. A successful one may move the block, so data must not point
    // into this buffer.
    void *grown = OPENSSL_realloc(buf->data, needed);
    if (grown == nullptr) return 0;
    buf->data = static_cast<unsigned char *>(grown);
    buf->capacity = needed;
  }
  std::memcpy(buf->data + buf->length, data, n);
  buf->length = needed;
  return 1;
}

size_t DBUF_copyData(const DBUF *buf, void *out, size_t n) {
  KAVO_REQUIRE("DBUF_copyData", buf != nullptr);
  size_t count = n < available(buf) ? n : available(buf);
  if (count == 0) return 0;
  KAVO_REQUIRE("DBUF_copyData", out != nullptr);
  std::memcpy(out, unread(buf), count);
  return count;
}

size_t DBUF_readData(DBUF *buf, void *out, size_t n) {
  size_t count = DBUF_copyData(buf, out, n);
  buf->position += count;
  return count;
}

const void *d_memstr(const void *haystack, size_t haystack_size,
                     const void *needle, size_t needle_size) {
  KAVO_REQUIRE("d_memstr", (haystack != nullptr || haystack_size == 0));
  KAVO_REQUIRE("d_memstr", (needle != nullptr || needle_size == 0));
  if (needle_size == 0) return haystack;
  if (needle_size > haystack_size) return nullptr;
  return memmem(haystack, haystack_size, needle, needle_size);
}

uint64_t DBUF_requestBufLen(const DBUF *buf, const void *delim,
                            size_t delim_len) {
  KAVO_REQUIRE("DBUF_requestBufLen", buf != nullptr && delim != nullptr);
  if (delim_len == 0 || available(buf) == 0) return 0;
  const auto *start = unread(buf);
  const auto *found = static_cast<const unsigned char *>(
      d_memstr(start, available(buf), delim, delim_len));
  if (found == nullptr) return 0;
  // With "ab\r\ncd" unread and "\r\n" as delimiter, the match is at 2 and the result is 4.
  return static_cast<uint64_t>(found - start) + delim_len;
}

size_t DBUF_readUntil(DBUF *buf, void *out, size_t out_size,
                      const char *delim) {
  KAVO_REQUIRE("DBUF_readUntil", buf != nullptr && delim != nullptr);
  uint64_t wanted = DBUF_requestBufLen(buf, delim, std::strlen(delim));
  if (wanted == 0) wanted = available(buf);
  // A small out_size can split the delimiter; its remaining bytes stay unread, and the next call
  // starts with them.
  return DBUF_readData(buf, out, wanted < out_size ? wanted : out_size);
}

void DBUF_cut(DBUF *buf) {
  KAVO_REQUIRE("DBUF_cut", buf != nullptr);
  if (buf->data == nullptr || buf->position == 0 || buf->length == 0) return;
  // Source and destination overlap when the unread rest is longer than the consumed front, hence
  // memmove.
  std::memmove(buf->data, buf->data + buf->position, available(buf));
  buf->length -= buf->position;
  buf->position = 0;
}

void DBUF_compact(DBUF *buf) {
  DBUF_cut(buf);
  if (buf->capacity <= buf->length) return;
  // Handled apart because resizing to 0 frees the block and returns null, which the check below
  // would take for a failed shrink, keeping a dangling pointer.
  if (buf->length == 0) {
    OPENSSL_free(buf->data);
    buf->data = nullptr;
    buf->capacity = 0;
    return;
  }
  void *shrunk = OPENSSL_realloc(buf->data, buf->length);
  if (shrunk == nullptr) return;
  buf->data = static_cast<unsigned char *>(shrunk);
  buf->capacity = buf->length;
}

}  // extern "C"
