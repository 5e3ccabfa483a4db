/*
 * Builds, reads and serialises monitoring messages: a message type plus a list of numbered
 * variables, each holding an integer or a string. A sender creates a message, appends variables
 * through one shared helper and encodes it to DER; a receiver decodes the bytes and looks values
 * up by number. The int-returning calls that can fail give -1 and queue an error of the MOPO
 * library, whose name tables stand here too, and they set their output arguments only on success.
 * The table of parameter names serves both callers who display a number and the error text of a
 * failed lookup.
 */
#include "core/monitormessage.h"

#include <libintl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include "core/check.h"
#include "core/util_err.h"

namespace {

// Names for the function codes passed when an error is raised. The zero and null row closes the
// table, so new entries go above it.
const ERRLIB_FUNCTION kFunctions[] = {
    {MOPO_F_MM_ADD_STRING, "MM_ADD_STRING"},
    {MOPO_F_MM_ADD_INTEGER, "MM_ADD_INTEGER"},
    {MOPO_F_MM_FIND_VARIABLE, "MM_FIND_VARIABLE"},
    {MOPO_F_MM_GET_INTEGER, "MM_GET_INTEGER"},
    {MOPO_F_MM_GET_STRING, "MM_GET_STRING"},
    {MOPO_F_MM_ENCODE, "MM_encode"},
    {MOPO_F_MOPO_LISTEN_UNIX, "MOPO_LISTEN_UNIX"},
    {MOPO_F_MOPO_CONNECT_UNIX, "MOPO_CONNECT_UNIX"},
    {MOPO_F_MM_GET_MESSAGE_TYPE, "MM_GET_MESSAGE_TYPE"},
    {MOPO_F_DO_RECVFROM, "DO_RECVFROM"},
    {MOPO_F_MOPO_GET_MONITORS, "MOPO_GET_MONITORS"},
    {MOPO_F_MOPO_GET_LOCA_STATIONS, "MOPO_GET_LOCA_STATIONS"},
    {MOPO_F_MOPO_SEND_STREAM_MESSAGE, "MOPO_SEND_STREAM_MESSAGE"},
    {MOPO_F_MOPO_CONNECT_STREAM, "MOPO_CONNECT_STREAM"},
    {MOPO_F_MOPO_CREATE_STREAM, "MOPO_CREATE_STREAM"},
    {MOPO_F_MOPO_SEND_DATA, "MOPO_SEND_DATA"},
    {0, nullptr},
};

// Texts for the reason codes, closed by a zero and null row like the function table.
const ERRLIB_REASON kReasons[] = {
    {MOPO_R_CANNOT_SET_VARIABLE_TYPE, "cannot set variable type"},
    {MOPO_R_EMPTY_VARIABLE, "empty variable"},
    {MOPO_R_INTEGER_TOO_BIG, "integer too big"},
    {MOPO_R_INVALID_VARIABLE_TYPE, "invalid variable type"},
    {MOPO_R_VARIABLE_NOT_FOUND, "variable not found"},
    {MOPO_R_PATHNAME_TOO_LONG, "pathname too long"},
    {MOPO_R_INVALID_MESSAGE, "invalid message"},
    {MOPO_R_RECEIVED_INVALID_ADDRESS, "received invalid address"},
    {MOPO_R_MESSAGE_TOO_LONG, "message too long"},
    {MOPO_R_RESOLVE_HOST_ERROR, "resolve host error"},
    {MOPO_R_TCP_URI_MISSING_PORT, "tcp uri missing port"},
    {MOPO_R_PTHREAD_CREATE, "pthread create"},
    {MOPO_R_PTHREAD_MUTEX_LOCK, "pthread mutex lock"},
    {MOPO_R_QUEUE_IS_FULL, "queue is full"},
    {0, nullptr},
};

// English names of the parameter numbers; they are also the keys of the
// message catalogue.
struct ParamName {
  int number;
  const char *text;
};

// Searched by a range loop over the whole array, so unlike the two error tables it has no closing
// row.
const ParamName kParamNames[] = {
    {PARAM_loadAverage, "CPU load"},
    {PARAM_idlePercent, "CPU free"},
    {PARAM_waitingConnections, "Connections in queue"},
    {PARAM_diskFree, "Disk free"},
    {PARAM_memTotal, "Memory total"},
    {PARAM_memFree, "Memory free"},
    {PARAM_swapTotal, "Swap total"},
    {PARAM_swapFree, "Swap free"},
    {PARAM_queryCount, "Queries"},
    {PARAM_errorCount, "Errors"},
    {PARAM_webQueryCount, "HTTP queries"},
    {PARAM_logQueryCount, "Log queries"},
    {PARAM_keyID, "Key ID"},
    {PARAM_networkIn, "Traffic inbound"},
    {PARAM_networkOut, "Traffic outbound"},
    {PARAM_queryTime, "Query date"},
    {PARAM_queryConsumer, "Organization"},
    {PARAM_queryUserID, "Official"},
    {PARAM_queryName, "Query name"},
    {PARAM_queryStartTime, "Query accepting time"},
    {PARAM_queryEndTime, "Query answering time"},
    {PARAM_queryID, "Query ID"},
    {PARAM_errorCode, "Error code"},
    {PARAM_errorString, "Error message"},
    {PARAM_versionlevel, "Version number"},
    {PARAM_notsendasyncmess, "Unsent asynchronous messages"},
    {PARAM_senderExtIP, "Sender's external IP"},
    {PARAM_senderIntIP, "Sender's internal IP"},
};

constexpr char kUnknownParam[] = "Unknown";
constexpr char kTextDomain[] = "kavo";

// Never returns null: a number missing from the table gives the "Unknown" text, so callers can use
// the result unchecked.
const char *paramNameOf(int number) {
  for (const ParamName &p : kParamNames)
    if (p.number == number) return p.text;
  return kUnknownParam;
}

using VariablePtr = kavo::Ptr<ASN1MonitorVariable, ASN1MonitorVariable_free>;

using kavo::require;

// The low 32 bits of an INTEGER of any size, two's complement.
uint32_t low32(const ASN1_INTEGER *value) {
  // OpenSSL keeps an INTEGER as a big-endian magnitude, with the sign in the string type rather
  // than in the bytes.
  const unsigned char *data = ASN1_STRING_get0_data(value);
  int len = ASN1_STRING_length(value);
  uint32_t magnitude = 0;
  // Longer values start at their fourth byte from the end: the five bytes 01 00 00 00 05 start at
  // index 1 and give 5. An empty value skips the loop and gives 0.
  for (int i = len > 4 ? len - 4 : 0; i < len; ++i)
    magnitude = (magnitude << 8) | data[i];
  // Unsigned subtraction wraps, which yields the two's complement form: -2 has magnitude 2 and
  // becomes 0xFFFFFFFE.
  return ASN1_STRING_type(value) == V_ASN1_NEG_INTEGER ? 0u - magnitude
                                                       : magnitude;
}

// A missing type, or one too large for 64 bits, matches no number; the conversion fails instead of
// cutting the value down to something that might match.
bool number_is(const ASN1_INTEGER *type, int number) {
  int64_t value = 0;
  return type && ASN1_INTEGER_get_int64(&value, type) && value == number;
}

// Appends a variable with its number and a value that fill sets; the
// message is left as it was when anything fails.
template <class Fill>
int add_variable(MonitorMessage *message, int number, int function, Fill fill,
                 kavo::err::Site at = {}) {
  // The list is created on first use. If a later step fails it stays behind empty, which still
  // counts as zero variables.
  if (!message->variables) {
    message->variables = sk_ASN1MonitorVariable_new_null();
    if (!message->variables)
      return KAVO_FAIL(
          -1, ERR_MOPO_error(function, ERR_R_MALLOC_FAILURE, at.file, at.line));
  }
  // Owns the new variable until the list takes it, so each early return below frees it together
  // with any value already filled in.
  VariablePtr variable(ASN1MonitorVariable_new());
  if (!variable)
    return KAVO_FAIL(
        -1, ERR_MOPO_error(function, ERR_R_MALLOC_FAILURE, at.file, at.line));
  if (!ASN1_INTEGER_set_int64(variable->type, number))
    return KAVO_FAIL(
        -1, ERR_MOPO_error(function, MOPO_R_CANNOT_SET_VARIABLE_TYPE, at.file,
                           at.line));
  // The value is filled before the push, so a half-built variable never enters the list. A fill
  // that returns false is reported as an allocation failure.
  if (!fill(variable->value) ||
      !sk_ASN1MonitorVariable_push(message->variables, variable.get()))
    return KAVO_FAIL(
        -1, ERR_MOPO_error(function, ERR_R_MALLOC_FAILURE, at.file, at.line));
  // The list holds the pointer now; without the release the variable would be freed here and the
  // message would keep a dangling entry.
  variable.release();
  return 0;
}

// The first variable of the number, or null with "variable not found".
const ASN1MonitorVariable *findVariable(const MonitorMessage *message,
                                        int number) {
  // For a null list the count is -1, so the loop does not run and the number is reported as not
  // found. Adding does not check for duplicates: of two variables with the same number, the
  // getters see the one added first.
  for (int i = 0; i < sk_ASN1MonitorVariable_num(message->variables); ++i) {
    const ASN1MonitorVariable *v =
        sk_ASN1MonitorVariable_value(message->variables, i);
    if (v && number_is(v->type, number)) return v;
  }
  // The error is raised first because ERR_add_error_data attaches the parameter's translated name
  // to the newest queue entry.
  MOPOerr(MOPO_F_MM_FIND_VARIABLE, MOPO_R_VARIABLE_NOT_FOUND);
  ERR_add_error_data(1, MOPO_getParamName(number, 1));
  return nullptr;
}

}  // namespace

extern "C" {

// The single descriptor that raising, loading and unloading all share.
ERRLIB_LIBRARY MOPO_error_library =
    ERRLIB_DEFINE("Kavo monitoring", kFunctions, kReasons);

void ERR_MOPO_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&MOPO_error_library, function, reason, file, line);
}

void ERR_load_MOPO_strings(void) { ERRLIB_load(&MOPO_error_library); }

void ERR_unload_MOPO_strings(void) { ERRLIB_unload(&MOPO_error_library); }

// Returns null when allocation or setting the type fails, and the smart pointer then frees a
// partly built message. On success the caller owns the message and frees it with MM_free.
MonitorMessage *MM_new(int type) {
  kavo::asn1::MonitorMessagePtr message(ASN1MonitorMessage_new());
  if (!message || !ASN1_INTEGER_set_int64(message->messageType, type))
    return nullptr;
  return message.release();
}

void MM_free(MonitorMessage *message) { ASN1MonitorMessage_free(message); }

// MM_free with the signature of a generic void pointer destructor, for code that does not know the
// message type.
void MM_freeFunc(void *message) {
  MM_free(static_cast<MonitorMessage *>(message));
}

// Copies the bytes into the message, so the caller keeps its buffer. A length of 0 means that
// bytes is NUL-terminated and is measured here: "disk" with length 0 stores four bytes, without
// the NUL. An empty string can be added, but MM_getString reports it as an empty variable.
int MM_addString(MonitorMessage *message, int number,
                 const unsigned char *bytes, size_t length) {
  require(message != nullptr, "MM_addString", "message != NULL");
  require(bytes != nullptr, "MM_addString", "bytes != NULL");
  if (length == 0) length = strlen(reinterpret_cast<const char *>(bytes));
  // ASN1_OCTET_STRING_set takes an int length, so anything larger is refused before the cast
  // below.
  if (length > INT_MAX)
    return KAVO_FAIL(-1,
                     MOPOerr(MOPO_F_MM_ADD_STRING, MOPO_R_MESSAGE_TOO_LONG));
  return add_variable(
      message, number, MOPO_F_MM_ADD_STRING, [&](ASN1VariableValue *value) {
        ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
        if (!s || !ASN1_OCTET_STRING_set(s, bytes, static_cast<int>(length))) {
          ASN1_OCTET_STRING_free(s);
          return false;
        }
        // The type tells the getters which union member to read, so both are set together, and
        // only once the string is complete.
        value->type = ASN1_VARIABLE_STRING_VALUE;
        value->value.stringValue = s;
        return true;
      });
}

// Works like MM_addString through the shared helper, with an INTEGER as the value.
int MM_addInteger(MonitorMessage *message, int number, int value) {
  require(message != nullptr, "MM_addInteger", "message != NULL");
  return add_variable(message, number, MOPO_F_MM_ADD_INTEGER,
                      [&](ASN1VariableValue *v) {
                        ASN1_INTEGER *i = ASN1_INTEGER_new();
                        if (!i || !ASN1_INTEGER_set_int64(i, value)) {
                          ASN1_INTEGER_free(i);
                          return false;
                        }
                        v->type = ASN1_VARIABLE_INT_VALUE;
                        v->value.intValue = i;
                        return true;
                      });
}

// A type outside the range of int is refused, and so is -1, so a successful call never hands out
// -1 as a type.
int MM_getMessageType(const MonitorMessage *message, int *type) {
  require(message != nullptr, "MM_getMessageType", "message != NULL");
  require(type != nullptr, "MM_getMessageType", "type != NULL");
  int64_t value = 0;
  if (!message->messageType ||
      !ASN1_INTEGER_get_int64(&value, message->messageType) ||
      value < INT_MIN || value > INT_MAX || value == -1)
    return KAVO_FAIL(
        -1, MOPOerr(MOPO_F_MM_GET_MESSAGE_TYPE, MOPO_R_INVALID_MESSAGE));
  *type = static_cast<int>(value);
  return 0;
}

int MM_getParamCount(const MonitorMessage *message) {
  require(message != nullptr, "MM_getParamCount", "message != NULL");
  int n = sk_ASN1MonitorVariable_num(message->variables);
  // The count is -1 when the message has no list; callers get 0.
  return n < 0 ? 0 : n;
}

// Fails when the number is absent or its variable holds a string. The value is reduced to its low
// 32 bits and read as signed, so 0xFFFFFFFE comes back as -2.
int MM_getInteger(const MonitorMessage *message, int number, int *value) {
  require(message != nullptr, "MM_getInteger", "message != NULL");
  require(value != nullptr, "MM_getInteger", "value != NULL");
  const ASN1MonitorVariable *v = findVariable(message, number);
  if (!v) return -1;
  if (!v->value || v->value->type != ASN1_VARIABLE_INT_VALUE ||
      !v->value->value.intValue)
    return KAVO_FAIL(
        -1, MOPOerr(MOPO_F_MM_GET_INTEGER, MOPO_R_INVALID_VARIABLE_TYPE));
  uint32_t bits = low32(v->value->value.intValue);
  // All 32 bits set counts as too big, which covers -1 as well as 4294967295; a successful call
  // therefore never yields -1.
  if (bits == UINT32_MAX)
    return KAVO_FAIL(-1,
                     MOPOerr(MOPO_F_MM_GET_INTEGER, MOPO_R_INTEGER_TOO_BIG));
  *value = static_cast<int32_t>(bits);
  return 0;
}

// Hands out a copy that outlives the message and that the caller frees with OPENSSL_free. A
// missing or zero-length string is an error, not an empty result.
int MM_getString(const MonitorMessage *message, int number,
                 unsigned char **bytes, size_t *length) {
  require(message != nullptr, "MM_getString", "message != NULL");
  require(bytes != nullptr, "MM_getString", "bytes != NULL");
  require(length != nullptr, "MM_getString", "length != NULL");
  const ASN1MonitorVariable *v = findVariable(message, number);
  if (!v) return -1;
  if (!v->value || v->value->type != ASN1_VARIABLE_STRING_VALUE)
    return KAVO_FAIL(
        -1, MOPOerr(MOPO_F_MM_GET_STRING, MOPO_R_INVALID_VARIABLE_TYPE));
  const ASN1_OCTET_STRING *s = v->value->value.stringValue;
  int len = s ? ASN1_STRING_length(s) : 0;
  if (len <= 0)
    return KAVO_FAIL(-1, MOPOerr(MOPO_F_MM_GET_STRING, MOPO_R_EMPTY_VARIABLE));
  auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(len + 1));
  if (!copy)
    return KAVO_FAIL(-1, MOPOerr(MOPO_F_MM_GET_STRING, ERR_R_MALLOC_FAILURE));
  memcpy(copy, ASN1_STRING_get0_data(s), len);
  // The extra byte lets callers treat the copy as a C string; length does not count it. Data with
  // NUL bytes inside must be read by length.
  copy[len] = '\0';
  *bytes = copy;
  *length = static_cast<size_t>(len);
  return 0;
}

int MM_encode(const MonitorMessage *message, unsigned char **der,
              size_t *length) {
  require(message != nullptr, "MM_encode", "message != NULL");
  require(der != nullptr, "MM_encode", "der != NULL");
  require(length != nullptr, "MM_encode", "length != NULL");
  // With a null output i2d only computes the size, which the allocation below needs.
  int len = i2d_ASN1MonitorMessage(message, nullptr);
  if (len <= 0)
    return KAVO_FAIL(-1, MOPOerr(MOPO_F_MM_ENCODE, ERR_R_NESTED_ASN1_ERROR));
  auto *buffer = static_cast<unsigned char *>(OPENSSL_malloc(len));
  if (!buffer)
    return KAVO_FAIL(-1, MOPOerr(MOPO_F_MM_ENCODE, ERR_R_MALLOC_FAILURE));
  // i2d moves the pointer it is given past the bytes written, so a separate cursor keeps the start
  // of the buffer for the caller or for the free.
  unsigned char *cursor = buffer;
  if (i2d_ASN1MonitorMessage(message, &cursor) != len) {
    OPENSSL_free(buffer);
    MOPOerr(MOPO_F_MM_ENCODE, ERR_R_NESTED_ASN1_ERROR);
    return -1;
  }
  *der = buffer;
  *length = static_cast<size_t>(len);
  return 0;
}

// Null bytes are accepted only with length 0. A decoded message belongs to the caller, who frees
// it with MM_free.
MonitorMessage *MM_decode(const unsigned char *bytes, size_t length) {
  require(bytes != nullptr || length == 0, "MM_decode", "bytes != NULL");
  return kavo::asn1::decode_whole<ASN1MonitorMessage, ASN1MonitorMessage_free>(
             ASN1_ITEM_rptr(ASN1MonitorMessage), bytes, length)
      .release();
}

// With translate set, the English name is looked up in the "kavo" catalogue, and dgettext gives
// back the same text when it has no translation. Either way the string is not the caller's to
// change or free.
const char *MOPO_getParamName(int number, int translate) {
  const char *text = paramNameOf(number);
  return translate ? dgettext(kTextDomain, text) : text;
}

}  // extern "C"
