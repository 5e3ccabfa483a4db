#include "servgate/acl.h"

#include <openssl/crypto.h>
#include <string.h>

#include <string_view>

#include "core/utilities.h"

namespace kavo::acl {

bool splitLine(std::string_view line, std::string_view *subject,
               std::string_view *resource) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  *subject = line.substr(0, blank);
  *resource = line.substr(blank + 1);
  return true;
}

}  // namespace kavo::acl

extern "C" {

int ACL_splitLine(const char *line, size_t len, char **subject,
                  char **resource) {
  std::string_view s, r;
  if (!line || !kavo::acl::splitLine({line, len}, &s, &r)) return 0;
  char *sub = OPENSSL_strndup(s.data(), s.size());
  char *res = OPENSSL_strndup(r.data(), r.size());
  if (!sub || !res) {
    OPENSSL_free(sub);
    OPENSSL_free(res);
    return 0;
  }
  *subject = sub;
  *resource = res;
  return 1;
}

}  // extern "C"
