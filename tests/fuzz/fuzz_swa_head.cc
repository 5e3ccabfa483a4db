// A multipart head is passed on from what the parser read of a peer's
// Content-Type.  Whatever the peer wrote, the line that goes on must be one
// safe header line, and read again it must say what was read the first
// time: the same boundary and root type, no start, and the same line once
// more.  A quoted value must read back as the value it was made from.
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "proxylib/soap/dmime.h"
#include "proxylib/soap/swa_sender.h"

namespace {

struct Read {
  std::optional<std::string> line;
  std::string boundary, type;
};

std::string text(const char *s) { return s ? s : std::string("\1"); }

Read read_head(std::string_view content_type_line) {
  Read r;
  MimeDoc *doc = MIME_new();
  if (doc == nullptr) return r;
  std::string head(content_type_line);
  head.append("\r\n\r\n");
  MIME_addRawData(doc, head.data(), head.size());
  r.line = kavo::swa::checked_content_type_line(doc);
  r.boundary = text(MIME_getBoundary(doc));
  r.type = text(MIME_getDocType(doc));
  MIME_free(doc);
  return r;
}

void check_quoting(std::string_view value) {
  auto quoted = kavo::swa::quoted_parameter_value(value);
  if (!quoted) return;
  std::string line = "Content-Type: a/b; x=" + *quoted;
  auto params = kavo::mime::content_type_parameters(line);
  if (params.size() != 1 || params[0].value != value) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  check_quoting(input);
  // What a caller or adapter may give as the value, as SWAS_new takes it.
  if (!kavo::swa::is_safe_header_text(input)) return 0;
  Read first = read_head("Content-Type: " + std::string(input));
  if (!first.line) return 0;
  const std::string &line = *first.line;
  if (!kavo::swa::is_safe_header_text(line) ||
      line.rfind("Content-Type: ", 0) != 0)
    __builtin_trap();
  Read again = read_head(line);
  if (again.line != first.line || again.boundary != first.boundary ||
      again.type != first.type)
    __builtin_trap();
  for (const auto &p : kavo::mime::content_type_parameters(line))
    if (p.name == "start") __builtin_trap();
  return 0;
}
