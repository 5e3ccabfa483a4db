// The Base64 decoder reads MIME parts and key texts from peers: it must
// stay within its promised output room whatever the input and its split.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "core/xxxcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % (size + 1);
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;
  UTIL_BASE64_DECODER d;
  UTIL_base64DecodeInit(&d);
  std::vector<unsigned char> whole(len), pieces;
  size_t got = 0;
  UTIL_base64DecodeUpdate(&d, text, len, whole.data(), &got);
  whole.resize(got);
  const int whole_ok = UTIL_base64DecodeFinal(&d);
  UTIL_base64DecodeInit(&d);
  const size_t first = split < len ? split : len;
  std::vector<unsigned char> out(len);  // exactly the room promised
  UTIL_base64DecodeUpdate(&d, text, first, out.data(), &got);
  pieces.assign(out.begin(), out.begin() + got);
  UTIL_base64DecodeUpdate(&d, text + first, len - first, out.data(), &got);
  pieces.insert(pieces.end(), out.begin(), out.begin() + got);
  if (pieces != whole || UTIL_base64DecodeFinal(&d) != whole_ok)
    __builtin_trap();
  return 0;
}
