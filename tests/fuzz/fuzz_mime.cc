// The MIME parser takes documents from remote peers and information
// systems in whatever chunks the network delivers.  Besides staying within
// bounds, it must give the same parts, byte for byte, however the input is
// split and whatever the read size.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "proxylib/soap/dmime.h"
#include "proxylib/soap/dmime_dec.h"

namespace {

struct Outcome {
  std::vector<std::string> parts;
  bool bad = false;
  bool eod = false;
  bool operator==(const Outcome &) const = default;
};

std::string text(const char *s) { return s ? s : std::string("\1"); }

// Decodes a part so the decoders see hostile bodies too.
void decode(const char *encoding, const std::string &body) {
  MimeDecoder *d = MID_new(encoding);
  if (d == nullptr) return;
  MID_addRawData(d, body.data(), body.size());
  MID_finalize(d);
  unsigned char out[97];
  while (MID_readData(d, out, sizeof out) > 0) {
  }
  MID_isEOD(d);
  MID_free(d);
}

Outcome run(const uint8_t *data, size_t size, size_t chunk, size_t read_size,
            bool decode_parts) {
  Outcome o;
  MimeDoc *doc = MIME_new();
  if (doc == nullptr) return o;
  size_t fed = 0;
  auto feed = [&] {
    if (fed < size) {
      size_t n = chunk < size - fed ? chunk : size - fed;
      MIME_addRawData(doc, data + fed, n);
      fed += n;
      return true;
    }
    if (MIME_isFinalized(doc)) return false;
    MIME_finalize(doc);
    return true;
  };
  while (!MIME_isInitialized(doc) && !MIME_isBad(doc) && feed()) {
  }
  std::vector<char> buf(read_size);
  while (!MIME_isBad(doc) && MIME_nextPart(doc)) {
    std::string body;
    for (;;) {
      size_t n = MIME_readPart(doc, buf.data(), buf.size());
      if (n > 0)
        body.append(buf.data(), n);
      else if (MIME_isEOP(doc) || MIME_isBad(doc) || !feed())
        break;
    }
    if (decode_parts) decode(MIME_getPartEncoding(doc), body);
    // A document may turn bad in a different call depending on the split;
    // what must agree is every part that ended and the final state.
    if (!MIME_isEOP(doc)) break;
    const std::string nul(1, '\0');  // "\0" alone would add nothing
    o.parts.push_back(text(MIME_getPartHeader(doc)) + nul +
                      text(MIME_getPartContentTypeLine(doc)) + nul + body);
    if (MIME_isEOD(doc) || !MIME_isEOP(doc)) break;
  }
  o.parts.push_back(text(MIME_getDocHeader(doc)) + text(MIME_getBoundary(doc)));
  o.bad = MIME_isBad(doc);
  o.eod = MIME_isEOD(doc);
  MIME_free(doc);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const size_t read_size = 1 + data[1] * 17 % 4096;
  data += 2;
  size -= 2;
  Outcome whole = run(data, size, size ? size : 1, 4096, true);
  if (!(run(data, size, chunk, read_size, false) == whole)) __builtin_trap();
  return 0;
}
