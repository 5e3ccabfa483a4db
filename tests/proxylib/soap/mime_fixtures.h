// The MIME documents and part bodies that python's email, base64 and
// quopri packages make (make_mime_fixtures.py), shared by the parser and
// decoder tests.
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

}  // namespace kavo::test

#endif
