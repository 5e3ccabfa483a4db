// Parsing a large SOAP-with-attachments document: the MIME parser and the
// Base64 part decoder against a floor that only scans for the boundary
// with memmem and runs the same Base64 decoder over the attachment.  The
// goal is a ratio (floor time / parser time) of at least 0.7 with memory
// that does not grow with the document ("peak_buffer" stays small).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/xxxcode.h"
#include "proxylib/soap/dmime.h"
#include "proxylib/soap/dmime_dec.h"

namespace {

constexpr char kBoundary[] = "MIMEBoundary_4f0c1a7e";
constexpr size_t kAttachment = 75u << 20;  // about 100 MB once encoded
constexpr size_t kFeed = 16384;            // bytes per arriving chunk
constexpr size_t kStep = 4096;             // the proxies' read size

const std::string &document() {
  static const std::string doc = [] {
    std::vector<unsigned char> blob(kAttachment);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto &b : blob) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    char *b64 = UTIL_base64EncodeLines(blob.data(), blob.size(), 76, 1);
    std::string d =
        std::string("Content-Type: multipart/related; boundary=\"") +
        kBoundary + "\"; type=\"text/xml\"\r\nMIME-Version: 1.0\r\n\r\n--" +
        kBoundary + "\r\nContent-Type: text/xml\r\n\r\n<Envelope/>\r\n--" +
        kBoundary +
        "\r\nContent-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        b64 + "\r\n--" + kBoundary + "--\r\n";
    OPENSSL_free(b64);
    return d;
  }();
  return doc;
}

void BM_MimeParse(benchmark::State &state) {
  const std::string &doc = document();
  std::vector<char> raw(kStep);
  std::vector<unsigned char> out(kStep);
  uint64_t peak = 0, sink = 0;
  for (auto _ : state) {
    MimeDoc *m = MIME_new();
    MimeDecoder *dec = nullptr;
    auto drain = [&] {
      for (;;) {
        if (MIME_isInitialized(m) && MIME_isEOP(m) && !MIME_isEOD(m)) {
          if (dec) MID_free(dec);
          MIME_nextPart(m);
          dec = MID_new(MIME_getPartEncoding(m));
        }
        size_t n = MIME_readPart(m, raw.data(), raw.size());
        if (n == 0) return;
        MID_addRawData(dec, raw.data(), n);
        for (ssize_t k; (k = MID_readData(dec, out.data(), out.size())) > 0;)
          sink += out[k - 1];
        peak = std::max({peak, m->input.capacity, dec->data.capacity});
      }
    };
    for (size_t at = 0; at < doc.size(); at += kFeed) {
      MIME_addRawData(m, doc.data() + at, std::min(kFeed, doc.size() - at));
      drain();
    }
    MIME_finalize(m);
    drain();
    if (!MIME_isEOD(m) || MIME_isBad(m)) state.SkipWithError("parse failed");
    MID_free(dec);
    MIME_free(m);
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["peak_buffer"] = static_cast<double>(peak);
}

void BM_Floor(benchmark::State &state) {
  const std::string &doc = document();
  const std::string delim = std::string("\r\n--") + kBoundary;
  std::vector<unsigned char> out(kStep);
  uint64_t sink = 0;
  for (auto _ : state) {
    // Find every delimiter; the attachment is the body after the second.
    std::vector<const char *> at;
    const char *p = doc.data(), *end = doc.data() + doc.size();
    while (const void *hit = memmem(p, end - p, delim.data(), delim.size())) {
      at.push_back(static_cast<const char *>(hit));
      p = at.back() + delim.size();
    }
    const char *body =
        static_cast<const char *>(memmem(at[1], end - at[1], "\r\n\r\n", 4)) +
        4;
    UTIL_BASE64_DECODER d;
    UTIL_base64DecodeInit(&d);
    for (const char *q = body; q < at[2]; q += kStep) {
      size_t n = std::min<size_t>(kStep, at[2] - q), got = 0;
      UTIL_base64DecodeUpdate(&d, q, n, out.data(), &got);
      if (got) sink += out[got - 1];
    }
    if (!UTIL_base64DecodeFinal(&d)) state.SkipWithError("decode failed");
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_MimeParse)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
