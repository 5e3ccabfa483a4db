// The query string of a linkfetch request as name/value pairs, in order.
// Values are taken as they stand: no percent-decoding, no "+" conversion.
#ifndef KAVO_LINKFETCH_PARSE_PARAMS_H
#define KAVO_LINKFETCH_PARSE_PARAMS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Ended by a {null, null} pair; both strings owned by the array.
typedef struct {
  char *name;
  char *value;
} QueryParam;

// Splits query at every "&"; each piece is name "=" value (the first "="
// splits).  Null when query is null (PARSE_PARAMS "invalid environment"),
// a piece is empty or lacks "=" (PARSE_SINGLE_PARAM "invalid parameters")
// or memory runs out.
QueryParam *parseParams(const char *query);
// Adds the pair of the piece of piece_len bytes at index of *params
// (grown as needed).  0, or -1 with the failure queued.
int parseSingleParam(QueryParam **params, size_t index, const char *piece,
                     size_t piece_len);
int addParam(QueryParam **params, size_t index, const char *name,
             size_t name_len, const char *value, size_t value_len);
void freeParams(QueryParam *params);

#ifdef __cplusplus
}
#endif

#endif
