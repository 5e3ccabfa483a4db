// askgate prints the producer's headers into its CGI answer.  The headers
// come in as a packed block (first input byte even) or pair by pair split
// at NUL bytes (odd).  The printed head must be "Name: value" lines of
// forwardable names, then one empty line, and nothing that could start a
// header or end the head early; the body's type is always our own line, the
// last, and no other header says how the body is read.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>

#include <string>
#include <string_view>

#include "askgate/consumer_context.h"
#include "core/httphc.h"

namespace {

void add_pairs(HTTPHC *hc, const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  while (at < text.size()) {
    size_t name_end = text.find('\0', at);
    if (name_end == std::string::npos) return;
    size_t value_end = text.find('\0', name_end + 1);
    if (value_end == std::string::npos) value_end = text.size();
    HTTPHC_addHeader(
        hc, text.substr(at, name_end - at).c_str(),
        text.substr(name_end + 1, value_end - name_end - 1).c_str());
    at = value_end + 1;
  }
}

void check_lines(std::string_view head) {
  size_t end = head.find("\r\n\r\n");
  // The only empty line ends the head.
  if (head.size() < 2 || head.substr(head.size() - 2) != "\r\n")
    __builtin_trap();
  if (head != "\r\n" && end != head.size() - 4) __builtin_trap();
  std::string_view lines = head.substr(0, head.size() - 2);
  while (!lines.empty()) {
    size_t eol = lines.find("\r\n");
    if (eol == std::string_view::npos) __builtin_trap();
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) !=
        std::string_view::npos)
      __builtin_trap();
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) __builtin_trap();
    std::string name(line.substr(0, colon));
    if (!HTTPHC_isToken(name.c_str()) || !HTTPHC_isForwardable(name.c_str()) ||
        HTTPHC_isBodyHeader(name.c_str()))
      __builtin_trap();
  }
}

constexpr std::string_view kOwnTypeLine =
    "Content-type: text/xml; charset=\"UTF-8\"\r\n\r\n";

void check_head(std::string_view head) {
  if (head.size() < kOwnTypeLine.size() ||
      head.substr(head.size() - kOwnTypeLine.size()) != kOwnTypeLine)
    __builtin_trap();
  head.remove_suffix(kOwnTypeLine.size());
  check_lines(std::string(head) + "\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  HTTPHC *hc = HTTPHC_new();
  if (!hc) return 0;
  if (data[0] & 1)
    add_pairs(hc, data + 1, size - 1);
  else
    HTTPHC_addHeaders(hc, data + 1, size - 1);
  ERR_clear_error();
  char *out = nullptr;
  size_t out_len = 0;
  FILE *stream = open_memstream(&out, &out_len);
  if (stream) {
    int ok = writeHeaders(stream, hc);
    fclose(stream);
    if (ok) check_head(std::string_view(out, out_len));
    free(out);
  }
  ERR_clear_error();
  HTTPHC_free(hc);
  return 0;
}
