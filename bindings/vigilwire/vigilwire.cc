// The Ruby module Vigilwire: monitoring messages and the local datagram
// sockets of the monitoring daemons, for the web administration interface.
// Each function checks and converts its arguments, calls the core
// operation and converts the result; where the core hands values back
// through pointers the function returns an Array [result, values...].
// Descriptors the core would stop the program for (negative ones) come
// back as -1 results; waits use poll, so any descriptor number works.
#include <poll.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "bindings/common/rbglue.h"
#include "core/monitormessage.h"
#include "core/mopo_config.h"
#include "core/unix_proto.h"

using kavo::rb::Call;
using kavo::rb::Pointer;
using kavo::rb::PtrType;

namespace {

// The const form goes with the calls that only read or send a message, the plain form with those
// that add to it or free it.
constexpr const char *kMsgType = "MonitorMessage *";
constexpr const char *kConstMsgType = "MonitorMessage const *";
constexpr const char *kTextType = "char const *";
constexpr const char *kBytesType = "unsigned char const *";
constexpr const char *kIntType = "int";

// A message the script dropped without MM_free goes with its object.
void release_message(void *p) { MM_free(static_cast<MonitorMessage *>(p)); }

// The pointer is only borrowed: the Ruby object it came from still holds the message and frees it
// later, so callers must neither free it nor keep it beyond the call.
MonitorMessage *msg_arg(Call &c, int index, int position,
                        const char *type = kMsgType) {
  return static_cast<MonitorMessage *>(
      c.pointer(index, position, type, PtrType::MonitorMessage, false));
}

// 1 readable now, 0 not, -1 error; never waits.
int poll_socket(int fd) {
  // poll skips a negative descriptor and would report 0, which here would read as "nothing to read
  // yet" instead of an error.
  if (fd < 0) return -1;
  struct pollfd p = {fd, POLLIN, 0};
  const int r = poll(&p, 1, 0);
  // A closed descriptor does not make poll fail. If 7 is no longer open, poll returns 1 with
  // POLLNVAL set, and only this test turns that into -1.
  if (r < 0 || (r == 1 && (p.revents & POLLNVAL))) return -1;
  // A hang-up or socket error also counts as 1, since poll reports those without being asked.
  return r == 1 ? 1 : 0;
}

// Opens a function and leaves its body unclosed, so each use needs a matching VW_END.
// VW_FN(MM_new, 1) starts m_MM_new and declares the local c that the body takes its arguments
// from.
#define VW_FN(name, count)                                \
  VALUE m_##name(int argc, VALUE *argv, VALUE /*self*/) { \
    Call c(#name, argc, argv, count);

#define VW_END }

VW_FN(MM_new, 1)
const int type = c.to_int(0, 0, kIntType);
// The object first: a failing allocation then cannot leak the message.
VALUE object = kavo::rb::wrap_empty(PtrType::MonitorMessage);
// On failure the script gets nil, and the wrapper is left empty with nothing to release.
MonitorMessage *message = MM_new(type);
if (!message) return Qnil;
kavo::rb::set_value(object, message, release_message);
return object;
VW_END

VW_FN(MM_free, 1)
Pointer *p = c.object(0, 0, kMsgType, PtrType::MonitorMessage, true);
// The release goes through the wrapper because it also carries release_message; freeing the
// message behind its back would let the garbage collector free it a second time.
kavo::rb::release_now(p, MM_free);
return Qnil;
VW_END

VW_FN(MOPO_closeSocket, 1)
const int fd = c.to_int(0, 0, kIntType);
// The result of close is not passed on: the script gets nil either way.
if (fd >= 0) close(fd);
return Qnil;
VW_END

VW_FN(MOPO_pollSocket, 1)
return kavo::rb::int_result(poll_socket(c.to_int(0, 0, kIntType)));
VW_END

VW_FN(MM_addString, 3)
MonitorMessage *message = msg_arg(c, 0, 0);
const int id = c.to_int(1, 1, kIntType);
size_t len = 0;
// The length travels with the bytes, so a value may contain zero bytes.
const void *bytes = c.bytes(2, 2, kBytesType, &len);
return kavo::rb::int_result(
    MM_addString(message, id, static_cast<const unsigned char *>(bytes), len));
VW_END

VW_FN(MM_addInteger, 3)
MonitorMessage *message = msg_arg(c, 0, 0);
const int id = c.to_int(1, 1, kIntType);
const int value = c.to_int(2, 2, kIntType);
return kavo::rb::int_result(MM_addInteger(message, id, value));
VW_END

VW_FN(MOPO_getParamName, 2)
const int type = c.to_int(0, 0, kIntType);
const int translate = c.to_int(1, 1, kIntType);
return kavo::rb::peek_text(MOPO_getParamName(type, translate));
VW_END

VW_FN(MOPO_peekMonitorSocket, 0)
return kavo::rb::peek_text(MOPO_peekMonitorSocket());
VW_END

VW_FN(MOPO_createSocket, 0)
return kavo::rb::int_result(MOPO_createSocket());
VW_END

VW_FN(MOPO_listenUnix, 1)
const char *path = c.text(0, 0, kTextType, false);
return kavo::rb::int_result(MOPO_listenUnix(path));
VW_END

VW_FN(MOPO_sendMessage, 3)
const int fd = c.to_int(0, 0, kIntType);
MonitorMessage *message = msg_arg(c, 1, 1, kConstMsgType);
const char *path = c.text(2, 2, kTextType, true);
// Tested after all three arguments are converted, so the message and path are still checked when
// the descriptor is negative.
if (fd < 0) return kavo::rb::int_result(-1);
return kavo::rb::int_result(MOPO_sendMessage(fd, message, path));
VW_END

VW_FN(MM_getMessageType, 1)
MonitorMessage *message = msg_arg(c, 0, 0, kConstMsgType);
int type = 0;
const int r = MM_getMessageType(message, &type);
// A failure gives 0 as the second element, so scripts must look at the first one before using the
// type.
return rb_ary_new_from_args(2, INT2NUM(r), INT2NUM(r == 0 ? type : 0));
VW_END

VW_FN(MOPO_readMessage, 2)
const int fd = c.to_int(0, 0, kIntType);
// The script's second argument is the third parameter of the core call, because the message
// pointer between them is an output; hence index 1 but position 2.
const int timeout = c.to_int(1, 2, kIntType);
if (fd < 0) return rb_ary_new_from_args(3, INT2NUM(-1), Qnil, INT2NUM(0));
// Made before the read: if Ruby raised an error while allocating afterwards, a message already
// taken off the socket would be lost.
VALUE object = kavo::rb::wrap_empty(PtrType::MonitorMessage);
MonitorMessage *message = nullptr;
int timed_out = 0;
const int r = MOPO_readMessage(fd, &message, timeout, &timed_out, nullptr);
// The pointer, not r, decides whether the script gets an object or nil.
if (message) kavo::rb::set_value(object, message, release_message);
return rb_ary_new_from_args(3, INT2NUM(r), message ? object : Qnil,
                            INT2NUM(timed_out));
VW_END

VW_FN(MM_getString, 2)
MonitorMessage *message = msg_arg(c, 0, 0, kConstMsgType);
const int id = c.to_int(1, 1, kIntType);
unsigned char *bytes = nullptr;
size_t len = 0;
const int r = MM_getString(message, id, &bytes, &len);
// Any buffer the core set is handed over before r is considered, so one that came with a failing
// result is not left behind.
VALUE value = bytes ? kavo::rb::take_bytes(bytes, len) : rb_str_new("", 0);
return rb_ary_new_from_args(2, INT2NUM(r), r == 0 ? value : rb_str_new("", 0));
VW_END

VW_FN(MM_getInteger, 2)
MonitorMessage *message = msg_arg(c, 0, 0, kConstMsgType);
const int id = c.to_int(1, 1, kIntType);
int value = 0;
const int r = MM_getInteger(message, id, &value);
// A stored 0 comes back as [0, 0] and a failure of -1 as [-1, 0]; only the first element tells
// them apart.
return rb_ary_new_from_args(2, INT2NUM(r), INT2NUM(r == 0 ? value : 0));
VW_END

using ModuleFunction = VALUE (*)(int, VALUE *, VALUE);
struct FunctionEntry {
  const char *name;
  ModuleFunction function;
};
// One name yields both the Ruby name and the C function, so ENTRY(MM_new) becomes {"MM_new",
// m_MM_new} and the two cannot drift apart.
#define ENTRY(name) \
  { #name, m_##name }
// A function written with VW_FN stays invisible to Ruby until it is listed here.
constexpr FunctionEntry kFunctions[] = {
    ENTRY(MM_new),
    ENTRY(MM_free),
    ENTRY(MOPO_closeSocket),
    ENTRY(MOPO_pollSocket),
    ENTRY(MM_addString),
    ENTRY(MM_addInteger),
    ENTRY(MOPO_getParamName),
    ENTRY(MOPO_peekMonitorSocket),
    ENTRY(MOPO_createSocket),
    ENTRY(MOPO_listenUnix),
    ENTRY(MOPO_sendMessage),
    ENTRY(MM_getMessageType),
    ENTRY(MOPO_readMessage),
    ENTRY(MM_getString),
    ENTRY(MM_getInteger),
};

struct IntConstant {
  const char *name;
  int value;
};
// The numbers are written out, so they must be kept equal to the ones the core uses. Message types
// and parameters overlap: MSG_Alert and PARAM_idlePercent are both 3. Names must begin with a
// capital letter to be Ruby constants.
constexpr IntConstant kConstants[] = {
    {"MSG_MonitorInfo", 1},
    {"MSG_QueryNotification", 2},
    {"MSG_Alert", 3},
    {"MSG_NetworkStats", 4},
    {"PARAM_loadAverage", 2},
    {"PARAM_idlePercent", 3},
    {"PARAM_waitingConnections", 4},
    {"PARAM_diskFree", 5},
    {"PARAM_memTotal", 6},
    {"PARAM_memFree", 7},
    {"PARAM_swapTotal", 8},
    {"PARAM_swapFree", 9},
    {"PARAM_queryCount", 10},
    {"PARAM_unused", 11},
    {"PARAM_errorCount", 12},
    {"PARAM_webQueryCount", 13},
    {"PARAM_logQueryCount", 14},
    {"PARAM_keyID", 15},
    {"PARAM_senderIP", 16},
    {"PARAM_networkIn", 17},
    {"PARAM_networkOut", 18},
    {"PARAM_queryTime", 20},
    {"PARAM_queryConsumer", 21},
    {"PARAM_queryUserID", 22},
    {"PARAM_queryName", 23},
    {"PARAM_queryStartTime", 24},
    {"PARAM_queryEndTime", 25},
    {"PARAM_queryID", 26},
    {"PARAM_errorCode", 30},
    {"PARAM_errorString", 31},
    {"PARAM_versionlevel", 40},
    {"PARAM_notsendasyncmess", 41},
    {"PARAM_senderExtIP", 42},
    {"PARAM_senderIntIP", 43},
    {"PARAM_firstProducerStateParam", 50},
    {"PARAM_firstCertFingerprintParam", 550},
};

}  // namespace

// The helper's native form for callers that link this module's sources;
// the deliverable itself exports only its entry point.
extern "C" int MOPO_pollSocket(int fd) { return poll_socket(fd); }
extern "C" void MOPO_closeSocket(int fd) {
  if (fd >= 0) close(fd);
}

// Ruby looks this function up by the library's file name when it is loaded, so the part after
// Init_ must match that name and the symbol must stay visible.
extern "C" __attribute__((visibility("default"))) void Init_vigilwire(void) {
  kavo::rb::init_runtime();
  VALUE module = rb_define_module("Vigilwire");
  for (const IntConstant &k : kConstants)
    rb_define_const(module, k.name, INT2NUM(k.value));
  // Arity -1 makes Ruby pass argc and argv, as ModuleFunction expects, and leaves the argument
  // count to Call instead of Ruby's own check.
  for (const FunctionEntry &e : kFunctions)
    rb_define_module_function(module, e.name, e.function, -1);
}
