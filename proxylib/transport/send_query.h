// Reporting a finished query to a monitoring daemon: one query-notification
// message (type 2) as a datagram on its local socket.
#ifndef KAVO_PROXYLIB_TRANSPORT_SEND_QUERY_H
#define KAVO_PROXYLIB_TRANSPORT_SEND_QUERY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sends consumer (21), user id (22), the first query_name_len characters of
// query_name (23; 0: all of it), query id (26, skipped when null) and the
// two times in decimal (24, 25) to socket_path.  Best effort: a failure is
// dropped and leaves nothing on the error queue.  socket_path, consumer,
// query_name and user_id must not be null.
void sendQueryInfo(const char *socket_path, const char *consumer,
                   const char *query_name, size_t query_name_len,
                   const char *query_id, const char *user_id,
                   unsigned long long first_time,
                   unsigned long long second_time);

#ifdef __cplusplus
}
#endif

#endif
