// The MIME parser on a streamed multipart document with one large
// attachment, in rounds alternated with a floor (bench/common/rounds.h):
//
// - framing only: binary attachment, no transfer encoding; the parser
//   (MIME_readPart in the proxies' read size) against memmem finding the
//   same delimiters in the same chunks.  Goal >= 0.5.
// - decoding: Base64 attachment; parser and part decoder against memmem
//   plus the same Base64 decoder over the body.  Goal >= 0.8.
//
// The document is generated chunk by chunk from one repeated block, so the
// process's peak resident size (printed) is what the code under test holds.
#include <openssl/crypto.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/common/rounds.h"
#include "core/xxxcode.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/dmime_dec.h"

namespace {

constexpr char kBoundary[] = "MIMEBoundary_4f0c1a7e";
constexpr size_t kBlockLines = 18000;  // 57-byte lines per block
// Blocks per attachment: about 1 GiB binary, 130 MiB Base64 (decoding
// takes ten times as long as framing).
constexpr size_t kBinaryRepeats = 1000;
constexpr size_t kBase64Repeats = 100;
constexpr size_t kFeed = 16384;  // bytes per arriving chunk
constexpr size_t kStep = 4096;   // the proxies' read size

struct Document {
  std::string head, body_block, tail;
  size_t repeats = 0;
  size_t size() const {
    return head.size() + repeats * body_block.size() + tail.size();
  }
};

std::string header(const char *encoding) {
  return std::string("Content-Type: multipart/related; boundary=\"") +
         kBoundary + "\"; type=\"text/xml\"\r\nMIME-Version: 1.0\r\n\r\n--" +
         kBoundary + "\r\nContent-Type: text/xml\r\n\r\n<Envelope/>\r\n--" +
         kBoundary +
         "\r\nContent-Type: application/octet-stream\r\n"
         "Content-Transfer-Encoding: " +
         encoding + "\r\n\r\n";
}

Document make_document(bool base64) {
  std::string raw(57 * kBlockLines, '\0');
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (char &c : raw) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
    if (!base64 && c == '-') c = '+';  // no delimiter inside the body
  }
  Document d;
  d.repeats = base64 ? kBase64Repeats : kBinaryRepeats;
  d.head = header(base64 ? "base64" : "binary");
  if (base64) {
    char *b64 = UTIL_base64EncodeLines(raw.data(), raw.size(), 76, 1);
    d.body_block = b64;
    OPENSSL_free(b64);
    // Whole lines of 57 bytes each, each block ending with its line
    // break: blocks joined stay one valid text, and the last break is the
    // one the delimiter starts with.
    while (!d.body_block.empty() &&
           (d.body_block.back() == '\n' || d.body_block.back() == '\r'))
      d.body_block.pop_back();
    d.body_block += "\r\n";
    d.tail = std::string("--") + kBoundary + "--\r\n";
  } else {
    d.body_block = raw;
    d.tail = std::string("\r\n--") + kBoundary + "--\r\n";
  }
  return d;
}

// Hands the document to sink in kFeed chunks (the last may be shorter).
template <typename Sink>
void stream(const Document &d, std::vector<char> &chunk, Sink sink) {
  size_t fill = 0;
  auto put = [&](const char *p, size_t n) {
    while (n) {
      size_t k = std::min(n, kFeed - fill);
      memcpy(chunk.data() + fill, p, k);
      fill += k, p += k, n -= k;
      if (fill == kFeed) sink(chunk.data(), fill), fill = 0;
    }
  };
  put(d.head.data(), d.head.size());
  for (size_t i = 0; i < d.repeats; ++i)
    put(d.body_block.data(), d.body_block.size());
  put(d.tail.data(), d.tail.size());
  if (fill) sink(chunk.data(), fill);
}

kavo::bench::Work parse(const Document &d, bool decode) {
  std::vector<char> chunk(kFeed), raw(kStep);
  std::vector<unsigned char> out(kStep);
  uint64_t sink = 0;
  MimeDoc *m = MIME_new();
  MimeDecoder *dec = nullptr;
  auto drain = [&] {
    for (;;) {
      if (MIME_isInitialized(m) && MIME_isEOP(m) && !MIME_isEOD(m)) {
        if (dec) MID_free(dec);
        MIME_nextPart(m);
        dec = decode ? MID_new(MIME_getPartEncoding(m)) : nullptr;
      }
      size_t n = MIME_readPart(m, raw.data(), raw.size());
      if (n == 0) return;
      if (!dec) {
        sink += static_cast<unsigned char>(raw[n - 1]);
        continue;
      }
      MID_addRawData(dec, raw.data(), n);
      for (ssize_t k; (k = MID_readData(dec, out.data(), out.size())) > 0;)
        sink += out[k - 1];
    }
  };
  stream(d, chunk, [&](const char *p, size_t n) {
    MIME_addRawData(m, p, n);
    drain();
  });
  MIME_finalize(m);
  drain();
  if (!MIME_isEOD(m) || MIME_isBad(m)) {
    fprintf(stderr, "parse failed\n");
    exit(1);
  }
  if (dec) MID_free(dec);
  MIME_free(m);
  return {static_cast<double>(d.size()), static_cast<double>(sink & 1)};
}

// memmem over the chunks as they come, the tail of each kept so that a
// delimiter split between two is found; with decode, the Base64 decoder
// over the attachment's body.
kavo::bench::Work floor_scan(const Document &d, bool decode) {
  const std::string delim = std::string("\r\n--") + kBoundary;
  std::vector<char> chunk(kFeed);
  std::vector<char> window(kFeed + delim.size());
  std::vector<unsigned char> out(kStep);
  size_t carry = 0, delimiters = 0;
  uint64_t sink = 0;
  size_t header_end = d.head.size();  // the attachment's body starts here
  size_t at = 0;                      // document offset of the chunk
  UTIL_BASE64_DECODER b64;
  UTIL_base64DecodeInit(&b64);
  stream(d, chunk, [&](const char *p, size_t n) {
    memcpy(window.data() + carry, p, n);
    size_t len = carry + n;
    const char *w = window.data(), *end = w + len;
    for (const char *q = w;;) {
      const void *hit = memmem(q, end - q, delim.data(), delim.size());
      if (!hit) break;
      ++delimiters;
      q = static_cast<const char *>(hit) + delim.size();
    }
    if (decode) {
      // The body's bytes of this chunk, up to the closing delimiter.
      size_t from = at < header_end ? header_end - at : 0;
      size_t body_end = d.size() - d.tail.size();
      size_t to = std::min(n, body_end > at ? body_end - at : 0);
      for (size_t i = from; i < to; i += kStep) {
        size_t got = 0;
        UTIL_base64DecodeUpdate(&b64, p + i, std::min(kStep, to - i),
                                out.data(), &got);
        if (got) sink += out[got - 1];
      }
    }
    carry = std::min(len, delim.size() - 1);
    memmove(window.data(), end - carry, carry);
    at += n;
  });
  if (delimiters != 3 || (decode && !UTIL_base64DecodeFinal(&b64))) {
    fprintf(stderr, "floor scan failed (%zu delimiters)\n", delimiters);
    exit(1);
  }
  return {static_cast<double>(d.size()), static_cast<double>(sink & 1)};
}

}  // namespace

int main() {
  int rounds = kavo::bench::rounds_from_env(5);
  bool all = true;
  for (bool decode : {false, true}) {
    Document d = make_document(decode);
    kavo::bench::Goal goal;
    goal.min_ratio = decode ? 0.8 : 0.5;
    goal.by_cpu = true;
    goal.note = decode ? "floor: memmem + same Base64 decoder"
                       : "floor: memmem over the same chunks";
    std::string name =
        decode ? "MIME decoding (Base64)" : "MIME framing only (binary)";
    name += ", " + std::to_string(d.size() >> 20) + " MiB streamed";
    all &= kavo::bench::compare(
        name, rounds, [&] { return parse(d, decode); },
        [&] { return floor_scan(d, decode); }, goal);
  }
  return all ? 0 : 1;
}
