// The Ruby module Ktree: the configuration tree of the core library as
// module functions of the same names, for the web administration
// interface.  Nothing of the tree's logic lives here: each function checks
// and converts its arguments, calls the core operation and converts the
// result.  Failures of the core operations come back as results (0, -1,
// nil) with the reasons on the error queue; refused arguments raise before
// the core operation runs.
#include <arpa/inet.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bindings/common/rbglue.h"
#include "bindings/ktree/ktree_constants.h"
#include "core/ktree.h"
#include "core/server_defaults.h"
#include "core/util_err.h"

using kavo::rb::Call;
using kavo::rb::Pointer;
using kavo::rb::PtrType;

namespace {

// ---- Releasing native values with their objects ----

void release_tree(void *p) { KTREE_free(static_cast<KTree *>(p)); }
// X509_free gives up one reference, so the object that holds a certificate accounts for exactly
// one. The void pointer must really be an X509: these functions cast without a check and rely on
// being handed to set_value together with a pointer of the matching kind.
void release_cert(void *p) { X509_free(static_cast<X509 *>(p)); }
void release_key(void *p) { EVP_PKEY_free(static_cast<EVP_PKEY *>(p)); }
// Goes with the lists marked kStackStrings. Both it and release_addresses receive a bare void
// pointer, so a release function paired with the wrong kind would free the elements as the wrong
// type.
void release_strings(void *p) {
  KTREE_freeStringList(static_cast<STACK_OF(OPENSSL_STRING) *>(p));
}
void release_addresses(void *p) {
  KTREE_freeIPList(static_cast<STACK_OF(KTREE_IP) *>(p));
}
// The members go first because the pointers to them are stored in the record; freeing the block
// first would leave them unreachable. OPENSSL_free matches the OPENSSL_zalloc in alloc_owned,
// where script-made records come from.
void release_user(void *p) {
  auto *record = static_cast<user *>(p);
  KTREE_freeUserData(record);
  OPENSSL_free(record);
}
// For values that are one flat block without members of their own: the long, the time_t and the
// in_addr made by alloc_owned.
void release_plain(void *p) { OPENSSL_free(p); }

// ---- Argument kinds ----

constexpr const char *kTreeType = "KTree *";
// Differs from kTreeType in wording alone. Functions whose core operation takes a const tree pass
// it to tree_arg; the type check and the cast stay the same.
constexpr const char *kConstTreeType = "KTree const *";
constexpr const char *kTextType = "char const *";
constexpr const char *kBytesType = "unsigned char const *";
constexpr const char *kStackType = "STACK *";

// The last argument to pointer is false because the wrappers hand the result straight to the core
// without testing it for null. The same number serves as index and position since the tree comes
// first on both sides.
KTree *tree_arg(Call &c, int index, const char *type = kTreeType) {
  return static_cast<KTree *>(
      c.pointer(index, index, type, PtrType::KTree, false));
}

// The index is the argument's place in the Ruby call, the position its place in the C signature.
// They part company when one Ruby String stands for a pointer and a length: in
// KTREE_writeEncBinaryWithPwd the password is Ruby argument 3 but C parameter 4, after data and
// len.
const char *name_arg(Call &c, int index, int position) {
  return c.text(index, position, kTextType, false);
}

// Can yield a null pointer, unlike name_arg. The argument still counts towards the number the
// function expects, so a script passes nil for it and does not leave it out.
const char *optional_text(Call &c, int index, int position) {
  return c.text(index, position, kTextType, true);
}

// A list of the given kind: one read as addresses is refused as a list of
// texts and the other way round.
void *stack_arg(Call &c, int index, int kind) {
  // The class of a list object says only that it is a stack, not what it holds, so the element
  // kind recorded by fill is compared too. Without this, the result of KTREE_readIPList given to
  // KTREE_writeStringList would be cast to a list of strings. The code relies on refuse not
  // returning.
  Pointer *p = c.object(index, index, kStackType, PtrType::STACK, false);
  if (!p->ptr || p->kind != kind) c.refuse(index, index, kStackType);
  return p->ptr;
}

// Objects for pointer results are made before the core call, so that a
// failing allocation cannot leak its result.
VALUE fill(VALUE object, void *ptr, void (*release)(void *), int kind = 0) {
  // A null result becomes nil, and the object prepared for it is left without a value or a release
  // function, for the garbage collector to pick up. The kind matters for stacks alone; other types
  // leave it at 0.
  if (!ptr) return Qnil;
  kavo::rb::set_value(object, ptr, release, kind);
  return object;
}

// This and the next function shorten the names for the wrappers below.
VALUE int_result(long v) { return kavo::rb::int_result(v); }
// For text that the core hands over to the caller. Text that stays with its owner, such as the
// name inside a user record, goes through peek_text.
VALUE take_text(char *s) { return kavo::rb::take_text(s); }

// Opens a wrapper named m_ plus the core name, which keeps it apart from the core function that
// its body calls. The Call object c takes the stringized name and the expected number of
// arguments; since the functions are registered with arity -1, Ruby itself does not check the
// count.
#define KTREE_FN(name, count)                             \
  VALUE m_##name(int argc, VALUE *argv, VALUE /*self*/) { \
    Call c(#name, argc, argv, count);

// Supplies the closing brace that KTREE_FN leaves open, so the two must be used in pairs.
#define KTREE_END }

// ---- Handle and navigation ----

KTREE_FN(KTREE_new, 1)
const char *path = name_arg(c, 0, 0);
// Needs no protection for a failure: if making the object raises, no tree has been opened yet.
VALUE object = kavo::rb::wrap_empty(PtrType::KTree);
// With release_tree attached, a tree that the script drops without calling KTREE_free is freed
// together with its object.
return fill(object, KTREE_new(path), release_tree);
KTREE_END

// The handle is released now; the object stays as a marker that raises on
// further use.
KTREE_FN(KTREE_free, 1)
Pointer *p = c.object(0, 0, kTreeType, PtrType::KTree, true);
// Goes through the Pointer and not straight to the core, so that the object learns its value is
// gone and release_tree does not free the same tree a second time.
kavo::rb::release_now(p, KTREE_free);
return Qnil;
KTREE_END

KTREE_FN(KTREE_dup, 1)
KTree *tree = tree_arg(c, 0, kConstTreeType);
VALUE object = kavo::rb::wrap_empty(PtrType::KTree);
// The duplicate has an object and a release of its own, so the two handles are freed independently
// of each other.
return fill(object, KTREE_dup(tree), release_tree);
KTREE_END

KTREE_FN(KTREE_readLock, 1)
return int_result(KTREE_readLock(tree_arg(c, 0)));
KTREE_END

KTREE_FN(KTREE_writeLock, 1)
return int_result(KTREE_writeLock(tree_arg(c, 0)));
KTREE_END

// The core stops the program on an unlock with no level held (the lock
// would be corrupted for every process); a script's mistake must not take
// the interpreter down with it.
KTREE_FN(KTREE_unlock, 1)
KTree *tree = tree_arg(c, 0);
// The test is made on this handle's own count. After one successful KTREE_readLock and one
// KTREE_unlock the count is back at 0, and a second KTREE_unlock raises RuntimeError here without
// reaching the core.
if (KTREE_lockLevels(tree) == 0)
  rb_raise(rb_eRuntimeError, "KTREE_unlock: the handle holds no lock");
return int_result(KTREE_unlock(tree));
KTREE_END

KTREE_FN(KTREE_createBranch, 2)
KTree *tree = tree_arg(c, 0);
// The tree is fetched in a statement of its own because C++ does not fix the order in which call
// arguments are evaluated. This way a call with several bad arguments is refused for the first of
// them. The other wrappers follow the same pattern.
return int_result(KTREE_createBranch(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_createTempBranch, 1)
return int_result(KTREE_createTempBranch(tree_arg(c, 0)));
KTREE_END

KTREE_FN(KTREE_forward, 2)
KTree *tree = tree_arg(c, 0);
return int_result(KTREE_forward(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_getFileList, 1)
KTree *tree = tree_arg(c, 0, kConstTreeType);
VALUE object = kavo::rb::wrap_empty(PtrType::STACK);
// The kind set here is what lets the list be passed to KTREE_writeStringList and
// KTREE_writeStringListBranch later.
return fill(object, KTREE_getFileList(tree), release_strings,
            kavo::rb::kStackStrings);
KTREE_END

KTREE_FN(KTREE_getFileType, 2)
KTree *tree = tree_arg(c, 0, kConstTreeType);
return int_result(KTREE_getFileType(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_nextBranch, 1)
return int_result(KTREE_nextBranch(tree_arg(c, 0)));
KTREE_END

KTREE_FN(KTREE_back, 1)
KTREE_back(tree_arg(c, 0));
// The core operation is called for its effect and gives no result to convert, so the script gets
// nil.
return Qnil;
KTREE_END

KTREE_FN(KTREE_getCurrentPath, 1)
return take_text(KTREE_getCurrentPath(tree_arg(c, 0)));
KTREE_END

KTREE_FN(KTREE_peekCurrentPath, 1)
return kavo::rb::peek_text(KTREE_peekCurrentPath(tree_arg(c, 0)));
KTREE_END

KTREE_FN(KTREE_deleteField, 2)
KTree *tree = tree_arg(c, 0);
return int_result(KTREE_deleteField(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_deleteBranch, 2)
KTree *tree = tree_arg(c, 0);
return int_result(KTREE_deleteBranch(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_deleteCurrentBranch, 1)
return int_result(KTREE_deleteCurrentBranch(tree_arg(c, 0)));
KTREE_END

VALUE m_KTREE_move(int argc, VALUE *argv, VALUE) {
  // Written out without KTREE_FN because two names are involved: scripts see KTREE_move, from the
  // table entry, while the Call and the core operation use KTREE_moveBranch.
  Call c("KTREE_moveBranch", argc, argv, 3);
  KTree *tree = tree_arg(c, 0);
  // The source may be nil and then reaches the core as a null pointer; the destination on the next
  // line has to be given.
  const char *from = optional_text(c, 1, 1);
  const char *to = name_arg(c, 2, 2);
  return int_result(KTREE_moveBranch(tree, from, to));
}

KTREE_FN(KTREE_defaultWasUsed, 1)
return int_result(KTREE_defaultWasUsed(tree_arg(c, 0)));
KTREE_END

// ---- Reading ----

KTREE_FN(KTREE_readIntDefault, 4)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// An output parameter: the core receives the address of the long inside the script's own object,
// made with the constructor below. The script reads what was stored through that object's value
// method, while the function's return value is the core's result code.
auto *value =
    static_cast<long *>(c.pointer(2, 2, "long *", PtrType::Long, false));
long fallback = c.to_long(3, 3, "long");
return int_result(KTREE_readIntDefault(tree, field, value, fallback));
KTREE_END

KTREE_FN(KTREE_readString, 2)
KTree *tree = tree_arg(c, 0);
return take_text(KTREE_readString(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_readEncStringWithPwd, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
const char *password = name_arg(c, 2, 2);
return take_text(KTREE_readEncStringWithPwd(tree, field, password));
KTREE_END

KTREE_FN(KTREE_readEncString, 2)
KTree *tree = tree_arg(c, 0);
return take_text(KTREE_readEncString(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_readStringDefault, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// The fallback may be nil, so a script can tell "no default" from an empty default: the first
// arrives as a null pointer, the second as an empty string.
const char *fallback = optional_text(c, 2, 2);
return take_text(KTREE_readStringDefault(tree, field, fallback));
KTREE_END

KTREE_FN(KTREE_readEncStringDefault, 4)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
const char *fallback = optional_text(c, 2, 2);
const char *password = optional_text(c, 3, 3);
return take_text(KTREE_readEncStringDefault(tree, field, fallback, password));
KTREE_END

KTREE_FN(KTREE_readStringList, 2)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
VALUE object = kavo::rb::wrap_empty(PtrType::STACK);
// The release function and the kind have to agree: both say that the stack holds strings. The
// address lists below use the other pair.
return fill(object, KTREE_readStringList(tree, field), release_strings,
            kavo::rb::kStackStrings);
KTREE_END

KTREE_FN(KTREE_readStringListBranch, 2)
KTree *tree = tree_arg(c, 0);
const char *path = name_arg(c, 1, 1);
VALUE object = kavo::rb::wrap_empty(PtrType::STACK);
return fill(object, KTREE_readStringListBranch(tree, path), release_strings,
            kavo::rb::kStackStrings);
KTREE_END

KTREE_FN(KTREE_readBinary, 2)
KTree *tree = tree_arg(c, 0);
size_t len = 0;
// The core fills in len during this call, so the conversion has to be a separate statement. Nested
// in one expression, take_bytes could be given the value of len from before the call. Starting
// from 0 keeps len defined even when the core returns early without setting it.
unsigned char *bytes = KTREE_readBinary(tree, name_arg(c, 1, 1), &len);
return kavo::rb::take_bytes(bytes, len);
KTREE_END

KTREE_FN(KTREE_readEncBinaryWithPwd, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// The position is 3, not 2, because the C signature has the length pointer between field and
// password; the Ruby call has no such argument.
const char *password = name_arg(c, 2, 3);
size_t len = 0;
unsigned char *bytes = KTREE_readEncBinaryWithPwd(tree, field, &len, password);
return kavo::rb::take_bytes(bytes, len);
KTREE_END

KTREE_FN(KTREE_readEncBinary, 2)
KTree *tree = tree_arg(c, 0);
size_t len = 0;
unsigned char *bytes = KTREE_readEncBinary(tree, name_arg(c, 1, 1), &len);
return kavo::rb::take_bytes(bytes, len);
KTREE_END

KTREE_FN(KTREE_readDateTime, 2)
KTree *tree = tree_arg(c, 0);
return take_text(KTREE_readDateTime(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_readCert, 2)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
VALUE object = kavo::rb::wrap_empty(PtrType::X509);
return fill(object, KTREE_readCert(tree, field), release_cert);
KTREE_END

KTREE_FN(KTREE_readCertPubKey, 2)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
VALUE object = kavo::rb::wrap_empty(PtrType::EVP_PKEY);
// The public key gets its own object with its own release, separate from any certificate object
// the script may hold.
return fill(object, KTREE_readCertPubKey(tree, field), release_key);
KTREE_END

KTREE_FN(KTREE_readIPList, 2)
KTree *tree = tree_arg(c, 0);
const char *path = name_arg(c, 1, 1);
VALUE object = kavo::rb::wrap_empty(PtrType::STACK);
// Marked as addresses, so that KTREE_writeIPList accepts the list and the writers of string lists
// refuse it.
return fill(object, KTREE_readIPList(tree, path), release_addresses,
            kavo::rb::kStackAddresses);
KTREE_END

KTREE_FN(KTREE_readKey, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
const char *password = optional_text(c, 2, 2);
VALUE object = kavo::rb::wrap_empty(PtrType::EVP_PKEY);
return fill(object, KTREE_readKey(tree, field, password), release_key);
KTREE_END

KTREE_FN(KTREE_readEncKey, 2)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
VALUE object = kavo::rb::wrap_empty(PtrType::EVP_PKEY);
return fill(object, KTREE_readEncKey(tree, field), release_key);
KTREE_END

// The record's previous members are released before it is filled again.
KTREE_FN(KTREE_readUserData, 3)
KTree *tree = tree_arg(c, 0);
const char *name = name_arg(c, 1, 1);
auto *record =
    static_cast<user *>(c.pointer(2, 2, "user *", PtrType::User, false));
// Placed after the last argument check, so a refused argument leaves the record as it was. Once
// this line has run the old contents are gone, whatever the core then returns.
KTREE_freeUserData(record);
return int_result(KTREE_readUserData(tree, name, record));
KTREE_END

// ---- Writing ----

KTREE_FN(KTREE_writeInt, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// The conversion raises RangeError for an Integer that does not fit a C long, and nothing is
// written in that case.
return int_result(KTREE_writeInt(tree, field, c.to_long(2, 2, "long")));
KTREE_END

KTREE_FN(KTREE_writeString, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
return int_result(KTREE_writeString(tree, field, name_arg(c, 2, 2)));
KTREE_END

KTREE_FN(KTREE_writeEncStringWithPwd, 4)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
const char *text = name_arg(c, 2, 2);
const char *password = name_arg(c, 3, 3);
return int_result(KTREE_writeEncStringWithPwd(tree, field, text, password));
KTREE_END

KTREE_FN(KTREE_writeEncString, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
return int_result(KTREE_writeEncString(tree, field, name_arg(c, 2, 2)));
KTREE_END

KTREE_FN(KTREE_writeStringList, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// The cast is valid because stack_arg has compared the kind. The script's object goes on owning
// the list; nothing here detaches it.
auto *list = static_cast<STACK_OF(OPENSSL_STRING) *>(
    stack_arg(c, 2, kavo::rb::kStackStrings));
return int_result(KTREE_writeStringList(tree, field, list));
KTREE_END

KTREE_FN(KTREE_writeStringListBranch, 3)
KTree *tree = tree_arg(c, 0);
const char *path = name_arg(c, 1, 1);
auto *list = static_cast<STACK_OF(OPENSSL_STRING) *>(
    stack_arg(c, 2, kavo::rb::kStackStrings));
return int_result(KTREE_writeStringListBranch(tree, path, list));
KTREE_END

KTREE_FN(KTREE_writeBase64, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
size_t len = 0;
// One Ruby String supplies both pointer and length. The bytes may include NUL, as the length is
// passed explicitly. The call is a statement of its own so that len is set before it is passed on
// below.
const void *data = c.bytes(2, 2, kBytesType, &len);
return int_result(KTREE_writeBase64(tree, field, data, len));
KTREE_END

KTREE_FN(KTREE_writeBinary, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
size_t len = 0;
const void *data = c.bytes(2, 2, kBytesType, &len);
return int_result(KTREE_writeBinary(tree, field, data, len));
KTREE_END

KTREE_FN(KTREE_writeEncBinaryWithPwd, 4)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
size_t len = 0;
const void *data = c.bytes(2, 2, kBytesType, &len);
// Position 4 in the C signature, since data and len take up positions 2 and 3 there.
const char *password = name_arg(c, 3, 4);
return int_result(
    KTREE_writeEncBinaryWithPwd(tree, field, data, len, password));
KTREE_END

KTREE_FN(KTREE_writeEncBinary, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
size_t len = 0;
const void *data = c.bytes(2, 2, kBytesType, &len);
return int_result(KTREE_writeEncBinary(tree, field, data, len));
KTREE_END

KTREE_FN(KTREE_writeDateTimeStr, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
return int_result(KTREE_writeDateTimeStr(tree, field, name_arg(c, 2, 2)));
KTREE_END

KTREE_FN(KTREE_writeDateTimeTime_t, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// The core takes the time by value, but the script supplies it in an object made by the time class
// below, so the pointer is dereferenced in the call. That relies on a missing value having been
// refused here.
auto *when =
    static_cast<time_t *>(c.pointer(2, 2, "time_t", PtrType::TimeT, false));
return int_result(KTREE_writeDateTimeTime_t(tree, field, *when));
KTREE_END

KTREE_FN(KTREE_writeCert, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// The object keeps its reference to the certificate, and its release function stays attached, so
// the script can go on using it after the write.
auto *cert =
    static_cast<X509 *>(c.pointer(2, 2, "X509 const *", PtrType::X509, false));
return int_result(KTREE_writeCert(tree, field, cert));
KTREE_END

KTREE_FN(KTREE_writeKey, 4)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
auto *key = static_cast<EVP_PKEY *>(
    c.pointer(2, 2, "EVP_PKEY *", PtrType::EVP_PKEY, false));
// A nil password arrives as a null pointer; the key itself must be given.
const char *password = optional_text(c, 3, 3);
return int_result(KTREE_writeKey(tree, field, key, password));
KTREE_END

KTREE_FN(KTREE_writeEncKey, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
auto *key = static_cast<EVP_PKEY *>(
    c.pointer(2, 2, "EVP_PKEY *", PtrType::EVP_PKEY, false));
return int_result(KTREE_writeEncKey(tree, field, key));
KTREE_END

KTREE_FN(KTREE_writeIPNumber, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
auto *address = static_cast<in_addr *>(
    c.pointer(2, 2, "struct in_addr", PtrType::InAddr, false));
return int_result(KTREE_writeIPNumber(tree, field, address->s_addr));
KTREE_END

KTREE_FN(KTREE_writeIPList, 3)
KTree *tree = tree_arg(c, 0);
const char *path = name_arg(c, 1, 1);
// A list of strings is refused even if its texts look like addresses, because the elements of this
// stack are KTREE_IP structures.
auto *list = static_cast<STACK_OF(KTREE_IP) *>(
    stack_arg(c, 2, kavo::rb::kStackAddresses));
return int_result(KTREE_writeIPList(tree, path, list));
KTREE_END

KTREE_FN(KTREE_writeUserData, 2)
KTree *tree = tree_arg(c, 0);
auto *record =
    static_cast<user *>(c.pointer(1, 1, "user *", PtrType::User, false));
return int_result(KTREE_writeUserData(tree, record));
KTREE_END

KTREE_FN(KTREE_readDNSKey, 2)
KTree *tree = tree_arg(c, 0);
size_t len = 0;
unsigned char *bytes = KTREE_readDNSKey(tree, name_arg(c, 1, 1), &len);
return kavo::rb::take_bytes(bytes, len);
KTREE_END

KTREE_FN(KTREE_hashDNSKey, 3)
KTree *tree = tree_arg(c, 0);
const char *field = name_arg(c, 1, 1);
// Digest objects come from the constructor below, which looks the method up by name.
auto *md = static_cast<const EVP_MD *>(
    c.pointer(2, 2, "EVP_MD const *", PtrType::EVP_MD, false));
return take_text(KTREE_hashDNSKey(tree, field, md));
KTREE_END

KTREE_FN(KTREE_rootDir, 0)
(void)c;
// Although c is not used further, constructing it passes on the argument count, with 0 expected.
return kavo::rb::peek_text(KTREE_rootDir());
KTREE_END

KTREE_FN(KTREE_fieldExists, 2)
KTree *tree = tree_arg(c, 0);
return int_result(KTREE_fieldExists(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(KTREE_branchExists, 2)
KTree *tree = tree_arg(c, 0);
return int_result(KTREE_branchExists(tree, name_arg(c, 1, 1)));
KTREE_END

KTREE_FN(fieldExistsImpl, 3)
KTree *tree = tree_arg(c, 0, kConstTreeType);
const char *name = name_arg(c, 1, 1);
// Handed to the core unchanged; its meaning is the core's affair, and this wrapper checks no more
// than that it fits an int.
int wanted = c.to_int(2, 2, "int");
return int_result(fieldExistsImpl(tree, name, wanted));
KTREE_END

KTREE_FN(KTREE_readFileContents, 2)
const char *dir = name_arg(c, 0, 0);
const char *field = name_arg(c, 1, 1);
size_t len = 0;
// Works on a directory and a field name without a tree handle, so no lock level or current branch
// of a handle plays a part. The core returns char, hence the cast below; the length still decides
// how many bytes are taken.
char *bytes = KTREE_readFileContents(dir, field, &len);
return kavo::rb::take_bytes(reinterpret_cast<unsigned char *>(bytes), len);
KTREE_END

KTREE_FN(KTREE_writeFileContents, 3)
const char *dir = name_arg(c, 0, 0);
const char *field = name_arg(c, 1, 1);
size_t len = 0;
const void *data = c.bytes(2, 2, kBytesType, &len);
return int_result(KTREE_writeFileContents(dir, field, data, len));
KTREE_END

KTREE_FN(KTREE_writeProxyDefaults, 0)
(void)c;
return int_result(KTREE_writeProxyDefaults());
KTREE_END

KTREE_FN(KTREE_writeCentralDefaults, 0)
(void)c;
return int_result(KTREE_writeCentralDefaults());
KTREE_END

KTREE_FN(ERR_load_SYS_strings, 0)
(void)c;
ERR_load_SYS_strings();
return Qnil;
KTREE_END

KTREE_FN(ERR_load_KTREE_strings, 0)
(void)c;
ERR_load_KTREE_strings();
return Qnil;
KTREE_END

// OpenSSL keeps the file name's pointer with the queued entry, so it must
// outlive the Ruby String: an interned symbol's name lives for the process.
KTREE_FN(ERR_KTREE_error, 4)
int function = c.to_int(0, 0, "int");
int reason = c.to_int(1, 1, "int");
const char *file = c.text(2, 2, "char *", true);
int line = c.to_int(3, 3, "int");
// Interning the same name again gives the same symbol, so a thousand errors reported from one
// script file keep a single copy of its name. A nil file stays a null pointer and interns nothing.
ERR_KTREE_error(function, reason, file ? rb_id2name(rb_intern(file)) : nullptr,
                line);
return Qnil;
KTREE_END

KTREE_FN(ERR_unload_KTREE_strings, 0)
(void)c;
ERR_unload_KTREE_strings();
return Qnil;
KTREE_END

#undef KTREE_FN
#undef KTREE_END

// ---- Values that scripts supply ----
// The core operations take a few values that no module function returns:
// these classes get constructors so that scripts can make them.

Pointer *self_pointer(VALUE self, PtrType type) {
  Pointer *p = kavo::rb::pointer_of(self, type);
  // The second test catches an object that wrap_empty made but that never received a value.
  // Callers can therefore dereference ptr without a check of their own.
  if (!p || !p->ptr) rb_raise(rb_eTypeError, "uninitialised object");
  return p;
}

VALUE alloc_owned(VALUE klass, PtrType type, size_t size,
                  void (*release)(void *)) {
  // The object comes first, so a failure to make it leaks no memory, and a failed allocation after
  // it leaves just an empty object. Zero-filling matters for what follows: a record's text members
  // start as null, so the setters can free the old value without asking whether there was one, and
  // an object that skips initialize still holds a defined value.
  VALUE object = kavo::rb::wrap_empty(type, klass);
  void *value = OPENSSL_zalloc(size);
  if (!value) rb_memerror();
  kavo::rb::set_value(object, value, release);
  return object;
}

VALUE long_alloc(VALUE klass) {
  return alloc_owned(klass, PtrType::Long, sizeof(long), release_plain);
}
VALUE long_init(int argc, VALUE *argv, VALUE self) {
  VALUE initial;
  // "01" means no required argument and one optional one. Leaving it out and passing nil both give
  // 0. When the conversion raises, the stored number keeps its previous value.
  rb_scan_args(argc, argv, "01", &initial);
  *static_cast<long *>(self_pointer(self, PtrType::Long)->ptr) =
      NIL_P(initial) ? 0 : NUM2LONG(initial);
  return self;
}
VALUE long_value(VALUE self) {
  return LONG2NUM(*static_cast<long *>(self_pointer(self, PtrType::Long)->ptr));
}

VALUE time_alloc(VALUE klass) {
  return alloc_owned(klass, PtrType::TimeT, sizeof(time_t), release_plain);
}
VALUE time_init(VALUE self, VALUE seconds) {
  // Takes an Integer as it is and asks anything else for to_i, which makes Ruby's Time usable
  // directly. Fractions are dropped: Time.at(1.9) is stored as 1. The script's to_i runs before
  // the stored value is touched.
  time_t when = RB_INTEGER_TYPE_P(seconds)
                    ? NUM2LONG(seconds)
                    : NUM2LONG(rb_funcall(seconds, rb_intern("to_i"), 0));
  *static_cast<time_t *>(self_pointer(self, PtrType::TimeT)->ptr) = when;
  return self;
}
VALUE time_value(VALUE self) {
  return LONG2NUM(
      *static_cast<time_t *>(self_pointer(self, PtrType::TimeT)->ptr));
}

VALUE addr_alloc(VALUE klass) {
  return alloc_owned(klass, PtrType::InAddr, sizeof(in_addr), release_plain);
}
VALUE addr_init(VALUE self, VALUE text) {
  auto *address =
      static_cast<in_addr *>(self_pointer(self, PtrType::InAddr)->ptr);
  if (inet_pton(AF_INET, StringValueCStr(text), address) != 1)
    rb_raise(rb_eArgError, "not an IPv4 address: %" PRIsVALUE, text);
  return self;
}
VALUE addr_to_s(VALUE self) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, self_pointer(self, PtrType::InAddr)->ptr, text,
            sizeof text);
  return rb_str_new_cstr(text);
}

// Digest methods are static in OpenSSL: the object never owns one.
VALUE md_new(VALUE /*klass*/, VALUE name) {
  const EVP_MD *md = EVP_get_digestbyname(StringValueCStr(name));
  if (!md) rb_raise(rb_eArgError, "unknown digest %" PRIsVALUE, name);
  // The null release function is what keeps the garbage collector from freeing the shared method.
  // The const_cast serves the wrapper's void pointer only; KTREE_hashDNSKey casts back to const.
  return kavo::rb::wrap(PtrType::EVP_MD, const_cast<EVP_MD *>(md), nullptr);
}

// ---- User records ----

user *user_of(VALUE self) {
  // The record stays at the same place for the life of the object: setters and KTREE_readUserData
  // replace its members, not the block itself.
  return static_cast<user *>(self_pointer(self, PtrType::User)->ptr);
}
VALUE user_alloc(VALUE klass) {
  return alloc_owned(klass, PtrType::User, sizeof(user), release_user);
}
VALUE user_name(VALUE self) { return kavo::rb::peek_text(user_of(self)->name); }
VALUE user_fullname(VALUE self) {
  return kavo::rb::peek_text(user_of(self)->fullname);
}
VALUE user_pwd_hash(VALUE self) {
  user *u = user_of(self);
  // A hash is raw bytes that may include NUL, so the length is given and not searched for. No
  // length is stored beside the pointer, so whatever fills the member must supply exactly
  // KTREE_PWD_HASH_LEN bytes.
  return u->pwd_hash ? rb_str_new(reinterpret_cast<char *>(u->pwd_hash),
                                  KTREE_PWD_HASH_LEN)
                     : Qnil;
}
VALUE user_status(VALUE self) { return LONG2NUM(user_of(self)->status); }
VALUE user_attempts(VALUE self) { return LONG2NUM(user_of(self)->attempts); }
VALUE user_roles(VALUE self) {
  user *u = user_of(self);
  // Tells two states apart: nil when the record has no list, as after construction, and an empty
  // Array when it has a list without entries. The Array is a fresh copy, so changing it leaves the
  // record alone; the script has to assign it back.
  if (!u->roles) return Qnil;
  VALUE roles = rb_ary_new();
  for (int i = 0; i < sk_OPENSSL_STRING_num(u->roles); ++i)
    rb_ary_push(roles, rb_str_new_cstr(sk_OPENSSL_STRING_value(u->roles, i)));
  return roles;
}

// Replaces a text member; the Ruby value is checked before anything is
// allocated.
void set_text(char **member, VALUE value) {
  // nil clears the member, while an empty String stores an empty text. A String with an embedded
  // NUL raises here, with the old text still in place.
  const char *text = NIL_P(value) ? nullptr : StringValueCStr(value);
  char *copy = text ? OPENSSL_strdup(text) : nullptr;
  if (text && !copy) rb_memerror();
  // The old text is freed after the copy has succeeded, so running out of memory leaves the member
  // as it was. It also keeps assigning a member's own text back to it harmless.
  OPENSSL_free(*member);
  *member = copy;
}
VALUE user_set_name(VALUE self, VALUE v) {
  set_text(&user_of(self)->name, v);
  return v;
}
VALUE user_set_fullname(VALUE self, VALUE v) {
  set_text(&user_of(self)->fullname, v);
  return v;
}
VALUE user_set_pwd_hash(VALUE self, VALUE v) {
  user *u = user_of(self);
  // Converts through to_str where needed and raises for nil, so unlike the text members a hash
  // cannot be cleared by assigning nil.
  StringValue(v);
  // Checked before the allocation because rb_raise jumps out of the function and would leak the
  // copy.
  if (RSTRING_LEN(v) != KTREE_PWD_HASH_LEN)
    rb_raise(rb_eArgError, "a password hash has %d bytes", KTREE_PWD_HASH_LEN);
  auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(KTREE_PWD_HASH_LEN));
  if (!copy) rb_memerror();
  memcpy(copy, RSTRING_PTR(v), KTREE_PWD_HASH_LEN);
  // Overwrites the old hash before giving its memory back, so it does not linger on the heap. With
  // no earlier hash the pointer is null and the call does nothing.
  OPENSSL_clear_free(u->pwd_hash, KTREE_PWD_HASH_LEN);
  u->pwd_hash = copy;
  return v;
}
VALUE user_set_status(VALUE self, VALUE v) {
  user_of(self)->status = NUM2LONG(v);
  return v;
}
VALUE user_set_attempts(VALUE self, VALUE v) {
  user_of(self)->attempts = NUM2LONG(v);
  return v;
}
// Only Strings are taken, and each is copied as it is checked: converting
// with to_str would run script code that can change the array between the
// check and the copy.
VALUE user_set_roles(VALUE self, VALUE v) {
  user *u = user_of(self);
  // nil is refused as well; to remove the roles a script assigns an empty Array, which is stored
  // as an empty list.
  Check_Type(v, T_ARRAY);
  // A first pass that checks and allocates nothing in C: rb_raise does not return, so a half-built
  // list would be lost if checking and copying were mixed. The length is read again on each turn
  // because RARRAY_AREF does no bounds check.
  for (long i = 0; i < RARRAY_LEN(v); ++i) {
    VALUE item = RARRAY_AREF(v, i);
    if (!RB_TYPE_P(item, T_STRING))
      rb_raise(rb_eTypeError, "roles must be Strings, got %s",
               rb_obj_classname(item));
    // The list stores C strings, which end at the first NUL: a role of "a", NUL, "b" would be read
    // back as "a".
    if (memchr(RSTRING_PTR(item), '\0', RSTRING_LEN(item)))
      rb_raise(rb_eArgError, "a role holds a NUL byte");
  }
  // No script code runs from here on, so the array stays as checked.
  STACK_OF(OPENSSL_STRING) *roles = sk_OPENSSL_STRING_new_null();
  bool ok = roles != nullptr;
  for (long i = 0; ok && i < RARRAY_LEN(v); ++i) {
    VALUE item = RARRAY_AREF(v, i);
    // Uses the String's own length, so the copy does not depend on a terminator after the Ruby
    // bytes.
    char *copy = OPENSSL_strndup(RSTRING_PTR(item),
                                 static_cast<size_t>(RSTRING_LEN(item)));
    // The push returns the new number of entries, or 0 on failure. Until it succeeds the copy
    // belongs to this loop, which is why the next line frees it; afterwards it belongs to the
    // list. The same free covers a failed copy, since OPENSSL_free accepts null.
    ok = copy && sk_OPENSSL_STRING_push(roles, copy);
    if (!ok) OPENSSL_free(copy);
  }
  if (!ok) {
    // Has to come before rb_memerror, which does not return. Entries copied so far go with the
    // list, and the record still has its old roles.
    KTREE_freeStringList(roles);
    rb_memerror();
  }
  // The old list is given up once the new one is complete, so the record goes from one whole list
  // to the other.
  KTREE_freeStringList(u->roles);
  u->roles = roles;
  return v;
}

// Attaches constructors and accessors to classes that the runtime already knows by PtrType, so
// init_runtime has to come first.
void define_value_classes() {
  VALUE long_class = kavo::rb::class_of_type(PtrType::Long);
  rb_define_alloc_func(long_class, long_alloc);
  // rb_class_new_instance has the shape of a method with arity -1 whose receiver is the class, so
  // it can serve as new directly. It runs the allocation function registered above and then
  // initialize, which is why both are defined.
  rb_define_singleton_method(long_class, "new", rb_class_new_instance, -1);
  rb_define_method(long_class, "initialize", long_init, -1);
  rb_define_method(long_class, "value", long_value, 0);

  VALUE time_class = kavo::rb::class_of_type(PtrType::TimeT);
  rb_define_alloc_func(time_class, time_alloc);
  rb_define_singleton_method(time_class, "new", rb_class_new_instance, -1);
  rb_define_method(time_class, "initialize", time_init, 1);
  rb_define_method(time_class, "value", time_value, 0);

  VALUE addr_class = kavo::rb::class_of_type(PtrType::InAddr);
  rb_define_alloc_func(addr_class, addr_alloc);
  rb_define_singleton_method(addr_class, "new", rb_class_new_instance, -1);
  rb_define_method(addr_class, "initialize", addr_init, 1);
  rb_define_method(addr_class, "to_s", addr_to_s, 0);

  VALUE md_class = kavo::rb::class_of_type(PtrType::EVP_MD);
  // No allocation function and no initialize here: md_new builds the finished object itself,
  // because there is no memory of its own to allocate.
  rb_define_singleton_method(md_class, "new", md_new, 1);

  VALUE user_class = kavo::rb::class_of_type(PtrType::User);
  // The record starts out zero-filled and is completed through the setters or by
  // KTREE_readUserData, so no initialize is defined for it here.
  rb_define_alloc_func(user_class, user_alloc);
  rb_define_singleton_method(user_class, "new", rb_class_new_instance, -1);
  rb_define_method(user_class, "name", user_name, 0);
  rb_define_method(user_class, "name=", user_set_name, 1);
  rb_define_method(user_class, "fullname", user_fullname, 0);
  rb_define_method(user_class, "fullname=", user_set_fullname, 1);
  rb_define_method(user_class, "pwd_hash", user_pwd_hash, 0);
  rb_define_method(user_class, "pwd_hash=", user_set_pwd_hash, 1);
  rb_define_method(user_class, "roles", user_roles, 0);
  rb_define_method(user_class, "roles=", user_set_roles, 1);
  rb_define_method(user_class, "status", user_status, 0);
  rb_define_method(user_class, "status=", user_set_status, 1);
  rb_define_method(user_class, "attempts", user_attempts, 0);
  rb_define_method(user_class, "attempts=", user_set_attempts, 1);
}

// ---- Registration ----

using ModuleFunction = VALUE (*)(int, VALUE *, VALUE);

// Pairs the name that scripts call with the wrapper behind it.
struct FunctionEntry {
  const char *name;
  ModuleFunction function;
};

// Derives both from one word, so ENTRY(KTREE_new) gives "KTREE_new" and m_KTREE_new. A name
// without a wrapper fails to compile, but a wrapper without an entry is simply not published.
#define ENTRY(name) \
  { #name, m_##name }

// Functions 1 to 10, 11 to 64 and 65 to 70, registered between the
// constant groups.
constexpr FunctionEntry kFirstFunctions[] = {
    ENTRY(KTREE_new),          ENTRY(KTREE_free),
    ENTRY(KTREE_dup),          ENTRY(KTREE_readLock),
    ENTRY(KTREE_writeLock),    ENTRY(KTREE_unlock),
    ENTRY(KTREE_createBranch), ENTRY(KTREE_createTempBranch),
    ENTRY(KTREE_forward),      ENTRY(KTREE_getFileList),
};

// Includes KTREE_move, the entry whose published name differs from the core operation it calls.
constexpr FunctionEntry kMiddleFunctions[] = {
    ENTRY(KTREE_getFileType),
    ENTRY(KTREE_nextBranch),
    ENTRY(KTREE_back),
    ENTRY(KTREE_getCurrentPath),
    ENTRY(KTREE_peekCurrentPath),
    ENTRY(KTREE_deleteField),
    ENTRY(KTREE_deleteBranch),
    ENTRY(KTREE_deleteCurrentBranch),
    ENTRY(KTREE_move),
    ENTRY(KTREE_defaultWasUsed),
    ENTRY(KTREE_readIntDefault),
    ENTRY(KTREE_readString),
    ENTRY(KTREE_readEncStringWithPwd),
    ENTRY(KTREE_readEncString),
    ENTRY(KTREE_readStringDefault),
    ENTRY(KTREE_readEncStringDefault),
    ENTRY(KTREE_readStringList),
    ENTRY(KTREE_readStringListBranch),
    ENTRY(KTREE_readBinary),
    ENTRY(KTREE_readEncBinaryWithPwd),
    ENTRY(KTREE_readEncBinary),
    ENTRY(KTREE_readDateTime),
    ENTRY(KTREE_readCert),
    ENTRY(KTREE_readCertPubKey),
    ENTRY(KTREE_readIPList),
    ENTRY(KTREE_readKey),
    ENTRY(KTREE_readEncKey),
    ENTRY(KTREE_readUserData),
    ENTRY(KTREE_writeInt),
    ENTRY(KTREE_writeString),
    ENTRY(KTREE_writeEncStringWithPwd),
    ENTRY(KTREE_writeEncString),
    ENTRY(KTREE_writeStringList),
    ENTRY(KTREE_writeStringListBranch),
    ENTRY(KTREE_writeBase64),
    ENTRY(KTREE_writeBinary),
    ENTRY(KTREE_writeEncBinaryWithPwd),
    ENTRY(KTREE_writeEncBinary),
    ENTRY(KTREE_writeDateTimeStr),
    ENTRY(KTREE_writeDateTimeTime_t),
    ENTRY(KTREE_writeCert),
    ENTRY(KTREE_writeKey),
    ENTRY(KTREE_writeEncKey),
    ENTRY(KTREE_writeIPNumber),
    ENTRY(KTREE_writeIPList),
    ENTRY(KTREE_writeUserData),
    ENTRY(KTREE_readDNSKey),
    ENTRY(KTREE_hashDNSKey),
    ENTRY(KTREE_rootDir),
    ENTRY(KTREE_fieldExists),
    ENTRY(KTREE_branchExists),
    ENTRY(fieldExistsImpl),
    ENTRY(KTREE_readFileContents),
    ENTRY(KTREE_writeFileContents),
};

constexpr FunctionEntry kLastFunctions[] = {
    ENTRY(KTREE_writeProxyDefaults), ENTRY(KTREE_writeCentralDefaults),
    ENTRY(ERR_load_SYS_strings),     ENTRY(ERR_load_KTREE_strings),
    ENTRY(ERR_KTREE_error),          ENTRY(ERR_unload_KTREE_strings),
};

#undef ENTRY

// The array is taken by reference so that its length is deduced; a table can grow without a count
// being kept anywhere. Arity -1 matches the argc and argv form of ModuleFunction, and the
// wrapper's Call deals with the number of arguments.
template <size_t N>
void define_functions(VALUE module, const FunctionEntry (&entries)[N]) {
  for (const FunctionEntry &e : entries)
    rb_define_module_function(module, e.name, e.function, -1);
}

// Deducing N works across source files because the header declares each table with its size;
// kFileTypes, for instance, gives 4. A change in a table's length therefore needs the header
// changed too. Together the five tables publish 3 + 4 + 12 + 37 + 54 = 110 constants.
template <size_t N>
void define_integers(VALUE module, const kavo::ktree::IntConstant (&table)[N]) {
  for (const auto &c : table)
    rb_define_const(module, c.name, LONG2NUM(c.value));
}

}  // namespace

// Ruby finds this function by name when it loads the library, Init_ followed by the library's base
// name. So it needs C linkage, to keep the name unmangled, and default visibility, to be exported
// even if the build hides other symbols.
extern "C" __attribute__((visibility("default"))) void Init_ktree(void) {
  kavo::rb::init_runtime();
  // Has to follow init_runtime, since it looks up the classes of the wrapped types.
  define_value_classes();
  VALUE module = rb_define_module("Ktree");
  namespace k = kavo::ktree;
  // From here the constant tables and the function tables alternate, in the order in which they
  // are numbered at the tables above. Functions refer to none of the Ruby constants, so nothing
  // depends on a constant being defined before a function.
  define_integers(module, k::kUnusedMarkers);
  define_functions(module, kFirstFunctions);
  define_integers(module, k::kFileTypes);
  define_functions(module, kMiddleFunctions);
  define_integers(module, k::kDefaults);
  define_functions(module, kLastFunctions);
  define_integers(module, k::kFunctionCodes);
  define_integers(module, k::kReasonCodes);
  // The path names are Strings, not integers, so they cannot go through define_integers and have a
  // function of their own.
  k::define_path_constants(module);
}
