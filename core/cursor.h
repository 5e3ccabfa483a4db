// Bounds-checked cursors over bytes and text.  Every read either yields the
// next field and advances, or fails and leaves the cursor where it was, so
// a parser reads
//   if (!c.u16(&type) || !c.u16(&cls) || !c.u32(&ttl) || !c.bytes(len, &data))
// with no index arithmetic and no read past the end.
#ifndef KAVO_CORE_CURSOR_H
#define KAVO_CORE_CURSOR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string_view>

namespace kavo {

class Cursor {
 public:
  Cursor() = default;
  Cursor(const void *data, size_t len)
      : data_(static_cast<const unsigned char *>(data)), len_(len) {}
  explicit Cursor(std::string_view s) : Cursor(s.data(), s.size()) {}

  const unsigned char *data() const { return data_; }
  size_t left() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::string_view view() const {
    return {reinterpret_cast<const char *>(data_), len_};
  }

  bool skip(size_t n) {
    if (n > len_) return false;
    data_ += n;
    len_ -= n;
    return true;
  }
  bool u8(uint8_t *out) {
    if (len_ < 1) return false;
    *out = data_[0];
    return skip(1);
  }
  // Network byte order.
  bool u16(uint16_t *out) {
    if (len_ < 2) return false;
    *out = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    return skip(2);
  }
  bool u32(uint32_t *out) {
    if (len_ < 4) return false;
    *out = static_cast<uint32_t>(data_[0]) << 24 |
           static_cast<uint32_t>(data_[1]) << 16 |
           static_cast<uint32_t>(data_[2]) << 8 | data_[3];
    return skip(4);
  }
  // Host byte order, for local-socket protocols that send native integers.
  template <class T>
  bool native(T *out) {
    if (len_ < sizeof(T)) return false;
    memcpy(out, data_, sizeof(T));
    return skip(sizeof(T));
  }
  // The next n bytes as a cursor of their own.
  bool bytes(size_t n, Cursor *out) {
    if (n > len_) return false;
    *out = Cursor(data_, n);
    return skip(n);
  }
  bool bytes(size_t n, std::string_view *out) {
    Cursor c;
    if (!bytes(n, &c)) return false;
    *out = c.view();
    return true;
  }
  // The bytes before the next delim, which is consumed too; fails (and
  // moves nothing) when no delim is left.
  bool until(unsigned char delim, std::string_view *out) {
    const void *at = memchr(data_, delim, len_);
    if (!at) return false;
    size_t n = static_cast<const unsigned char *>(at) - data_;
    *out = std::string_view(reinterpret_cast<const char *>(data_), n);
    return skip(n + 1);
  }
  // Consumes prefix when the input starts with it.
  bool literal(std::string_view prefix) {
    if (view().substr(0, prefix.size()) != prefix) return false;
    return skip(prefix.size());
  }

 private:
  const unsigned char *data_ = nullptr;
  size_t len_ = 0;
};

// Puts fields in network byte order into a buffer of known size.  Every
// put either fits and advances, or fails and writes nothing, so a writer
// reads
//   if (!w.put_u32(spi) || !w.put_u32(seq) || !w.put_bytes(iv, n))
// with no offsets at the call site and no write past the end.
class Writer {
 public:
  Writer(void *data, size_t len)
      : data_(static_cast<unsigned char *>(data)), len_(len) {}

  size_t left() const { return len_; }
  // Where the next put writes.
  unsigned char *at() const { return data_; }

  bool put_u8(uint8_t v) { return put_bytes(&v, 1); }
  bool put_u16(uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v)};
    return put_bytes(b, sizeof b);
  }
  bool put_u32(uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v)};
    return put_bytes(b, sizeof b);
  }
  bool put_bytes(const void *bytes, size_t n) {
    if (n > len_) return false;
    if (n > 0) memcpy(data_, bytes, n);
    data_ += n;
    len_ -= n;
    return true;
  }
  bool put_bytes(std::string_view s) { return put_bytes(s.data(), s.size()); }

 private:
  unsigned char *data_ = nullptr;
  size_t len_ = 0;
};

// A set of characters, made once (constexpr), tested with one bit test a
// character: find_first_of calls memchr on its set for every character,
// which costs a parser several times more.
class CharSet {
 public:
  constexpr explicit CharSet(std::string_view chars) {
    for (char ch : chars) {
      auto c = static_cast<unsigned char>(ch);
      bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
  constexpr bool contains(char ch) const {
    auto c = static_cast<unsigned char>(ch);
    return (bits_[c >> 6] >> (c & 63)) & 1;
  }

 private:
  uint64_t bits_[4] = {};
};

// The text twin: blanks are space and tab.
class TextCursor {
 public:
  explicit TextCursor(std::string_view s) : s_(s) {}

  std::string_view rest() const { return s_; }
  bool empty() const { return s_.empty(); }

  // Skips blanks; true when at least one was skipped.
  bool skip_blanks() {
    size_t n = s_.find_first_not_of(" \t");
    if (n == std::string_view::npos) n = s_.size();
    s_.remove_prefix(n);
    return n > 0;
  }
  // The next run of non-blank characters; fails on none.
  bool token(std::string_view *out) {
    size_t n = s_.find_first_of(" \t");
    if (n == std::string_view::npos) n = s_.size();
    if (n == 0) return false;
    *out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool literal(std::string_view prefix) {
    if (s_.substr(0, prefix.size()) != prefix) return false;
    s_.remove_prefix(prefix.size());
    return true;
  }
  // The text before the next delim, which is consumed too.
  bool until(char delim, std::string_view *out) {
    size_t n = s_.find(delim);
    if (n == std::string_view::npos) return false;
    *out = s_.substr(0, n);
    s_.remove_prefix(n + 1);
    return true;
  }
  // The text before the next delim of several characters, which is
  // consumed too.
  bool until(std::string_view delim, std::string_view *out) {
    size_t n = s_.find(delim);
    if (n == std::string_view::npos) return false;
    *out = s_.substr(0, n);
    s_.remove_prefix(n + delim.size());
    return true;
  }
  // The text before the next of the characters in set; the one met is
  // consumed too and given in *met.
  bool until_any(const CharSet &set, std::string_view *out, char *met) {
    const char *at = std::find_if(s_.begin(), s_.end(),
                                  [&](char c) { return set.contains(c); });
    if (at == s_.end()) return false;
    *out = std::string_view(s_.begin(), at);
    *met = *at;
    s_.remove_prefix(out->size() + 1);
    return true;
  }
  // The next line without its newline; the last line may lack one.  Fails
  // only when no text is left.
  bool line(std::string_view *out) {
    if (s_.empty()) return false;
    if (!until('\n', out)) {
      *out = s_;
      s_ = {};
    }
    return true;
  }

 private:
  std::string_view s_;
};

}  // namespace kavo

#endif
