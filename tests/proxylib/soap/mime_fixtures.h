// The MIME documents and part bodies that python's email, base64 and
// quopri packages make (make_mime_fixtures.py), shared by the parser and
// decoder tests, and header fields of a given size for the header cap.
#ifndef KAVO_TESTS_PROXYLIB_SOAP_MIME_FIXTURES_H
#define KAVO_TESTS_PROXYLIB_SOAP_MIME_FIXTURES_H

#include <cstdlib>
#include <string>

#include "tests/support/testsupport.h"

namespace kavo::test {

// Writes the fixtures into dir; the script's exit status (0 on success).
inline int write_mime_fixtures(const std::string &dir) {
  std::string cmd = "python3 '" + source_dir() +
                    "/tests/proxylib/soap/make_mime_fixtures.py' '" + dir + "'";
  return std::system(cmd.c_str());
}

// Header fields of exactly `bytes` bytes (at least 15): X- lines of some
// 80 bytes.
inline std::string x_fields(size_t bytes) {
  std::string out;
  for (int n = 0; bytes > 0; ++n) {
    size_t len = bytes <= 100 ? bytes : 78;
    std::string name = "X-Pad-" + std::to_string(n) + ": ";
    out += name;
    out.append(len - name.size() - 2, 'v');
    out += "\r\n";
    bytes -= len;
  }
  return out;
}

// One X- field of exactly `bytes` bytes (at least 21), folded over
// continuation lines.
inline std::string folded_field(size_t bytes) {
  std::string out = "X-Folded: start\r\n";
  bytes -= out.size();
  while (bytes > 0) {
    size_t len = bytes <= 100 ? bytes : 78;
    out += ' ';
    out.append(len - 3, 'w');
    out += "\r\n";
    bytes -= len;
  }
  return out;
}

}  // namespace kavo::test

#endif
