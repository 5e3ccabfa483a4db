// What the SOAP reader and text-edit tests share: the system's own reader
// run on an exact-size copy of a text, the recorded SOAP documents under
// fixtures/, and the oldest entry of the error queue.
#ifndef KAVO_TESTS_PROXYLIB_SOAP_SOAP_TEST_SUPPORT_H
#define KAVO_TESTS_PROXYLIB_SOAP_SOAP_TEST_SUPPORT_H

#include <openssl/err.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "proxylib/soap/soap_message.h"
#include "proxylib/soap/soap_reader.h"
#include "tests/support/testsupport.h"

namespace kavo::test::soap {

using Message = kavo::SoapPtr;

// The text is copied into a buffer of exactly its size, so a read past the
// end is caught by the sanitizers.
inline Message parse(const std::string &text) {
  std::vector<char> exact(text.begin(), text.end());
  const char *data = exact.empty() ? "" : exact.data();
  return Message(SOAPM_newFromXml(data, exact.size()));
}

// A document of tests/proxylib/soap/fixtures.
inline std::string fixture(const std::string &name) {
  return read_file(source_dir() + "/tests/proxylib/soap/fixtures/" + name);
}

// The oldest queued entry: function name, reason text and added data.
struct Failure {
  std::string function, reason, data;
};

inline Failure oldest_failure() {
  const char *function = nullptr, *data = nullptr;
  int flags = 0;
  unsigned long code =
      ERR_peek_error_all(nullptr, nullptr, &function, &data, &flags);
  Failure f;
  if (code == 0) return f;
  f.function = function ? function : "";
  const char *reason = ERR_reason_error_string(code);
  f.reason = reason ? reason : "";
  if (data && (flags & ERR_TXT_STRING)) f.data = data;
  return f;
}

inline const std::string kEnv = "http://schemas.xmlsoap.org/soap/envelope/";
inline const std::string kEnc = "http://schemas.xmlsoap.org/soap/encoding/";

}  // namespace kavo::test::soap

#endif
