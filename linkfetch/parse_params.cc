/*
 * Turns a query string into a growing array of copied name/value pairs closed by a null pair.
 * parseParams() cuts the pieces, parseSingleParam() splits each one, and addParam() makes room and
 * stores the copies. The array stays terminated after each step, so freeParams() can release it
 * wherever parsing stops.
 */
#include "linkfetch/parse_params.h"

#include <openssl/crypto.h>
#include <string.h>

#include <string_view>

#include "core/check.h"
#include "proxylib/transport/consumer_err.h"

extern "C" {

// index must equal the number of pairs already stored, because the array is resized to index + 2
// slots: index 0 gives two.
int addParam(QueryParam **params, size_t index, const char *name,
             size_t name_len, const char *value, size_t value_len) {
  constexpr int F = CONSUMER_F_ADD_PARAM;
  // Room for this pair and the terminating one.
  auto *grown = static_cast<QueryParam *>(
      OPENSSL_realloc(*params, (index + 2) * sizeof(QueryParam)));
  // When realloc fails the old block is still valid and still in *params, for the caller to free.
  KAVO_ENSURE(grown, -1, CONSUMERerr(F, CONSUMER_R_MALLOC_FAILURE));
  *params = grown;
  // The new slots hold garbage until now. If a copy fails below, the null name ends the array
  // before this pair.
  grown[index] = {nullptr, nullptr};
  grown[index + 1] = {nullptr, nullptr};
  char *n = OPENSSL_strndup(name, name_len);
  char *v = OPENSSL_strndup(value, value_len);
  if (!n || !v) {
    OPENSSL_free(n);
    OPENSSL_free(v);
    return KAVO_FAIL(-1, CONSUMERerr(F, CONSUMER_R_MALLOC_FAILURE));
  }
  grown[index] = {n, v};
  return 0;
}

int parseSingleParam(QueryParam **params, size_t index, const char *piece,
                     size_t piece_len) {
  std::string_view text(piece, piece_len);
  size_t eq = text.find('=');
  KAVO_ENSURE(eq != std::string_view::npos, -1,
              CONSUMERerr(CONSUMER_F_PARSE_SINGLE_PARAM,
                          CONSUMER_R_INVALID_PARAMETERS));
  // For "a=b=c" eq is 1: the name is "a" and the value the 3 bytes "b=c". Either side may be
  // empty.
  return addParam(params, index, piece, eq, piece + eq + 1, piece_len - eq - 1);
}

QueryParam *parseParams(const char *query) {
  KAVO_ENSURE(
      query, nullptr,
      CONSUMERerr(CONSUMER_F_PARSE_PARAMS, CONSUMER_R_INVALID_ENVIRONMENT));
  auto *params = static_cast<QueryParam *>(OPENSSL_zalloc(sizeof(QueryParam)));
  KAVO_ENSURE(params, nullptr,
              CONSUMERerr(CONSUMER_F_PARSE_PARAMS, CONSUMER_R_MALLOC_FAILURE));
  std::string_view rest(query);
  size_t index = 0;
  while (true) {
    // For "a=1&b=2" amp is 3 and rest becomes "b=2"; with no "&" left amp is npos and substr()
    // takes all that remains.
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (parseSingleParam(&params, index++, piece.data(), piece.size()) != 0) {
      freeParams(params);
      return nullptr;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return params;
}

void freeParams(QueryParam *params) {
  if (!params) return;
  for (QueryParam *p = params; p->name; ++p) {
    OPENSSL_free(p->name);
    OPENSSL_free(p->value);
  }
  OPENSSL_free(params);
}

}  // extern "C"
