// Answers of adapter servers and other web servers are hostile input.  The
// first byte chooses how the caller reads (bit 0: it flushes after every
// piece, as a streamed answer does; bit 1: a small body cap; bit 2: the
// server closes at the end); the rest is the answer, cut into the pieces
// that single reads would return wherever it holds "|@|".
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/err.h>

#include <string>
#include <string_view>

#include "proxylib/transport/http_client.h"

namespace {

constexpr std::string_view kCut = "|@|";
constexpr size_t kSmallCap = 64;

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// What a caller may read at any time must be sound.
void check_readable(ghttp_request *r, size_t cap, size_t fed) {
  const char *body = ghttp_get_body(r);
  size_t len = ghttp_get_body_len(r);
  CHECK(body != nullptr && body[len] == '\0');
  CHECK(len <= cap);
  ghttp_current_status st = ghttp_get_status(r);
  CHECK(st.bytes_read >= 0 && static_cast<size_t>(st.bytes_read) <= fed);
  const char *reason = ghttp_reason_phrase(r);
  if (reason) CHECK(strlen(reason) <= fed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool stream = data[0] & 1;
  const size_t cap = data[0] & 2 ? kSmallCap : GHTTP_DEFAULT_BODY_LIMIT;
  const bool close_at_end = data[0] & 4;
  std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);

  ghttp_request *r = ghttp_request_new();
  if (!r) return 0;
  if (ghttp_set_body_limit(r, cap) != 0) __builtin_trap();
  ghttp_status status = ghttp_not_done;
  size_t fed = 0;
  std::string streamed;
  std::string content_type;  // as the headers gave it
  bool headers_seen = false;
  auto note_headers = [&] {
    if (headers_seen || ghttp_get_status(r).proc < ghttp_proc_response) return;
    headers_seen = true;
    const char *type = ghttp_get_header(r, "Content-Type");
    content_type = type ? type : "\n(none)";
  };
  auto take = [&](std::string_view piece) {
    status = ghttp_feed_answer(r, piece.data(), piece.size());
    fed += piece.size();
    note_headers();
    check_readable(r, cap, fed);
    // A streaming caller flushes after every step; the last piece is
    // flushed by the client itself.
    if (status != ghttp_error && stream) {
      if (status == ghttp_not_done) ghttp_flush_response_buffer(r);
      streamed.append(ghttp_get_body(r), ghttp_get_body_len(r));
    }
  };
  while (status == ghttp_not_done && !rest.empty()) {
    size_t cut = rest.find(kCut);
    std::string_view piece = rest.substr(0, cut);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size()
                                                     : cut + kCut.size());
    if (!piece.empty()) take(piece);
  }
  if (status == ghttp_not_done && close_at_end) take({});

  ghttp_current_status st = ghttp_get_status(r);
  if (status == ghttp_error) CHECK(ghttp_get_error(r) != nullptr);
  if (status == ghttp_done) {
    CHECK(st.proc == ghttp_proc_done && headers_seen);
    CHECK(ghttp_status_code(r) >= 200);
    // Nothing after the headers, trailers included, changes them.
    const char *type = ghttp_get_header(r, "Content-Type");
    CHECK(content_type == (type ? type : "\n(none)"));
    if (st.bytes_total >= 0) CHECK(st.bytes_read <= st.bytes_total);
    if (stream)
      CHECK(streamed.size() == static_cast<size_t>(st.bytes_read));
    else
      CHECK(ghttp_get_body_len(r) == static_cast<size_t>(st.bytes_read));
  }
  // The client leaves nothing on the caller's error queue.
  CHECK(ERR_peek_error() == 0);
  ghttp_request_destroy(r);
  return 0;
}
