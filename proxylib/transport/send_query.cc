/*
 * Packs the details of one query into a monitor message and sends it through a socket opened just
 * for that call, so nothing is kept here between calls. A message missing a required field is
 * dropped, not sent in part.
 */
#include "proxylib/transport/send_query.h"

#include <openssl/err.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/check.h"
#include "core/monitormessage.h"
#include "core/ptr.h"

namespace {

bool add(MonitorMessage *message, int number, const std::string &value) {
  // Length 0 would mean "up to the NUL": an empty value is passed as text.
  return MM_addString(message, number,
                      reinterpret_cast<const unsigned char *>(value.c_str()),
                      value.size()) == 0;
}

// Returns null as soon as one field cannot be added; the && chain also keeps a failed MM_new from
// being used.
kavo::MonitorMessagePtr build(const char *consumer, const char *query_name,
                              size_t query_name_len, const char *query_id,
                              const char *user_id, unsigned long long first,
                              unsigned long long second) {
  kavo::MonitorMessagePtr message(MM_new(MSG_QueryNotification));
  // The strlen means query_name must end in a NUL even when a length is given. The length can only
  // shorten: for "SELECT", 3 gives "SEL", while 0 or 10 gives all six characters.
  size_t name_len = strlen(query_name);
  if (query_name_len != 0 && query_name_len < name_len)
    name_len = query_name_len;
  bool ok =
      message && add(message.get(), PARAM_queryConsumer, consumer) &&
      add(message.get(), PARAM_queryUserID, user_id) &&
      add(message.get(), PARAM_queryName, std::string(query_name, name_len)) &&
      (!query_id || add(message.get(), PARAM_queryID, query_id)) &&
      add(message.get(), PARAM_queryStartTime, std::to_string(first)) &&
      add(message.get(), PARAM_queryEndTime, std::to_string(second));
  return ok ? std::move(message) : nullptr;
}

}  // namespace

extern "C" void sendQueryInfo(const char *socket_path, const char *consumer,
                              const char *query_name, size_t query_name_len,
                              const char *query_id, const char *user_id,
                              unsigned long long first_time,
                              unsigned long long second_time) {
  KAVO_REQUIRE("sendQueryInfo",
               socket_path && consumer && query_name && user_id);
  // Best effort: whatever fails here is dropped, and only this call's
  // entries leave the queue.
  kavo::err::Mark mark;
  kavo::MonitorMessagePtr message =
      build(consumer, query_name, query_name_len, query_id, user_id, first_time,
            second_time);
  // No message also yields -1, so one test covers both failures.
  int fd = message ? MOPO_createSocket() : -1;
  if (fd >= 0) {
    // The result is ignored so that the descriptor is closed either way.
    MOPO_sendMessage(fd, message.get(), socket_path);
    close(fd);
  }
}
