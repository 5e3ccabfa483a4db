// A monitoring message as the listener received it, decoded by the
// project's decoder into the parameters vigilsend was given.
#ifndef KAVO_TESTS_VIGILSEND_RECEIVED_H
#define KAVO_TESTS_VIGILSEND_RECEIVED_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/monitormessage.h"
#include "core/ptr.h"

namespace kavo::test {

// One parameter as "<number> I <value>" or "<number> S <value>", the way
// vigilsend takes it.
using Param = std::string;

struct Received {
  long type = 0;
  std::vector<Param> params;
  std::string der;
};

// Decodes with MM_decode; none when it fails.
inline std::optional<Received> decode_message(const std::string &der) {
  Ptr<MonitorMessage, MM_free> m(MM_decode(
      reinterpret_cast<const unsigned char *>(der.data()), der.size()));
  if (!m) return std::nullopt;
  Received r;
  int type = 0;
  if (MM_getMessageType(m.get(), &type) < 0) return std::nullopt;
  r.type = type;
  r.der = der;
  for (int i = 0; i < sk_ASN1MonitorVariable_num(m->variables); ++i) {
    const ASN1MonitorVariable *v =
        sk_ASN1MonitorVariable_value(m->variables, i);
    std::string p = std::to_string(ASN1_INTEGER_get(v->type));
    if (v->value->type == ASN1_VARIABLE_STRING_VALUE) {
      const ASN1_OCTET_STRING *s = v->value->value.stringValue;
      p += " S " +
           std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       ASN1_STRING_length(s));
    } else {
      p += " I " + std::to_string(ASN1_INTEGER_get(v->value->value.intValue));
    }
    r.params.push_back(p);
  }
  return r;
}

}  // namespace kavo::test

#endif
