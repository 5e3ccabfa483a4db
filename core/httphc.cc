/*
 * Keeps HTTP headers as one packed string and lets callers append, search, walk, print and hand on
 * that string. Everything appended is checked first, one pair at a time or as a whole block, so
 * the string always consists of complete name and value pairs. The readers rely on this: they step
 * through it with FieldCursor and return pointers straight into it. Such pointers hold only until
 * the collection is next changed or freed. Two further functions classify header names and do not
 * touch a collection.
 */
#include "core/httphc.h"

#include <openssl/crypto.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/util_err.h"

struct HTTPHC_st {
  std::string data;  // packed pairs: name NUL value NUL ...
};

namespace {

constexpr char kFieldEnd = '\0';

// tchar of RFC 9110: "!#$%&'*+-.^_`|~", digits and letters.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
      (c >= 'A' && c <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// A value must not end the header line early or split the block.
bool is_value(std::string_view value) {
  // The length 3 is given explicitly because the set contains a NUL, at which a plain C string
  // would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

// A cursor over a packed block: yields one NUL-ended field at a time.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view block) : rest_(block) {}
  bool empty() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }
  // The next field without its NUL; false when no NUL ends it.
  bool next(std::string_view *field) {
    size_t end = rest_.find(kFieldEnd);
    // A refused call leaves rest_ as it was, so left() still counts the unfinished bytes.
    if (end == std::string_view::npos) return false;
    *field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// Whole block well-formed: every field NUL-ended, names and values paired.
bool is_valid_block(std::string_view block) {
  FieldCursor cursor(block);
  while (!cursor.empty()) {
    std::string_view name, value;
    // A block with an odd number of fields fails at the value: after "A", NUL, "x", NUL, "B", NUL
    // nothing is left to end as a value.
    if (!cursor.next(&name) || !is_token(name)) return false;
    if (!cursor.next(&value) || !is_value(value)) return false;
  }
  return true;
}

// Appends bytes; on exhaustion empties the collection, as callers expect
// of a failed append.
bool append(HTTPHC *hc, std::string_view bytes, int function,
            kavo::err::Site at = {}) {
  try {
    hc->data.append(bytes);
    return true;
  } catch (const std::bad_alloc &) {
    // Swapping with an empty string releases the old storage without allocating, which matters
    // when memory has just run out.
    std::string().swap(hc->data);
    return KAVO_FAIL(false, ERR_UTIL_error(function, UTIL_R_MALLOC_FAILURE,
                                           at.file, at.line));
  }
}

}  // namespace

extern "C" {

HTTPHC *HTTPHC_new(void) { return new (std::nothrow) HTTPHC_st(); }

void HTTPHC_free(HTTPHC *hc) { delete hc; }

int HTTPHC_isToken(const char *name) {
  return name != nullptr && is_token(name);
}

int HTTPHC_addHeader(HTTPHC *hc, const char *name, const char *value) {
  KAVO_REQUIRE("HTTPHC_addHeader", hc != nullptr);
  if (!name || !value || !is_token(name) || !is_value(value))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_HTTPHC_ADD_HEADER, UTIL_R_INVALID_ARGUMENT));
  // Both fields with their NULs, in one append so a failure leaves no
  // half pair behind.
  std::string pair;
  try {
    pair.append(name).push_back(kFieldEnd);
    pair.append(value).push_back(kFieldEnd);
  } catch (const std::bad_alloc &) {
    // The collection itself was not touched yet, but it is emptied here too, so that running out
    // of memory has the same result wherever it happens.
    std::string().swap(hc->data);
    return KAVO_FAIL(0,
                     UTILerr(UTIL_F_HTTPHC_ADD_HEADER, UTIL_R_MALLOC_FAILURE));
  }
  return append(hc, pair, UTIL_F_HTTPHC_ADD_HEADER) ? 1 : 0;
}

int HTTPHC_addHeaders(HTTPHC *hc, const void *bytes, size_t n) {
  KAVO_REQUIRE("HTTPHC_addHeaders",
               hc != nullptr && (bytes != nullptr || n == 0));
  // A null pointer with n = 0 makes an empty view, which passes the check and appends nothing.
  std::string_view block(static_cast<const char *>(bytes), n);
  if (!is_valid_block(block))
    return KAVO_FAIL(
        0, UTILerr(UTIL_F_HTTPHC_ADD_HEADERS, UTIL_R_INVALID_ARGUMENT));
  return append(hc, block, UTIL_F_HTTPHC_ADD_HEADERS) ? 1 : 0;
}

const char *HTTPHC_getHeader(const HTTPHC *hc, const char *name) {
  KAVO_REQUIRE("HTTPHC_getHeader", hc != nullptr && name != nullptr);
  const size_t name_len = strlen(name);
  FieldCursor cursor(hc->data);
  std::string_view field, value;
  while (cursor.next(&field) && cursor.next(&value)) {
    // The sizes are compared first, so a name that is only a prefix of the other, such as
    // "Content" and "Content-Type", does not match.
    if (field.size() == name_len &&
        strncasecmp(field.data(), name, name_len) == 0)
      return value.data();  // NUL-ended inside the packed data
  }
  return nullptr;
}

int HTTPHC_next(const HTTPHC *hc, size_t *pos, const char **name,
                const char **value) {
  KAVO_REQUIRE("HTTPHC_next", hc && pos && name && value);
  // The position is a byte offset into the packed string. For the pairs A=x and B=yy it goes from
  // 0 to 4 to 9, which is the size, and the third call ends here. The test also keeps substr from
  // throwing on a position past the end.
  if (*pos >= hc->data.size()) return 0;
  FieldCursor cursor(std::string_view(hc->data).substr(*pos));
  std::string_view n, v;
  if (!cursor.next(&n) || !cursor.next(&v)) return 0;
  *name = n.data();  // NUL-ended inside the packed data
  *value = v.data();
  *pos = hc->data.size() - cursor.left();
  return 1;
}

int HTTPHC_writeHeaders(const HTTPHC *hc, FILE *stream) {
  KAVO_REQUIRE("HTTPHC_writeHeaders", hc != nullptr && stream != nullptr);
  FieldCursor cursor(hc->data);
  std::string_view name, value;
  while (cursor.next(&name) && cursor.next(&value)) {
    // The views can be printed with %s because each is followed by its NUL in the packed string.
    // No blank line is written after the last header.
    if (fprintf(stream, "%s: %s\r\n", name.data(), value.data()) < 0) return 0;
  }
  return 1;
}

const char *HTTPHC_getData(const HTTPHC *hc) {
  KAVO_REQUIRE("HTTPHC_getData", hc != nullptr);
  // An empty std::string still has a non-null data pointer, so emptiness is reported as null
  // explicitly.
  return hc->data.empty() ? nullptr : hc->data.data();
}

size_t HTTPHC_getDataLen(const HTTPHC *hc) {
  KAVO_REQUIRE("HTTPHC_getDataLen", hc != nullptr);
  return hc->data.size();
}

int HTTPHC_isForwardable(const char *name) {
  KAVO_REQUIRE("HTTPHC_isForwardable", name != nullptr);
  static constexpr const char *kNotForwarded[] = {
      "Content-Length", "Transfer-Encoding",
      "Connection",     "Keep-Alive",
      "Host",           "TE",
      "Trailer",        "Upgrade",
      "Expect",         "Status",
      "Location"};
  for (const char *h : kNotForwarded)
    if (strcasecmp(name, h) == 0) return 0;
  // Compares the first six characters only, so "proxy-authorization" is refused as well as the
  // bare "Proxy-".
  return strncasecmp(name, "Proxy-", 6) == 0 ? 0 : 1;
}

int HTTPHC_isBodyHeader(const char *name) {
  KAVO_REQUIRE("HTTPHC_isBodyHeader", name != nullptr);
  static constexpr const char *kBodyHeaders[] = {
      "Content-Type", "Content-Transfer-Encoding", "Content-Encoding",
      "Transfer-Encoding"};
  for (const char *h : kBodyHeaders)
    if (strcasecmp(name, h) == 0) return 1;
  return 0;
}

}  // extern "C"
