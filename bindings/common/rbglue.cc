/*
 * Converts Ruby arguments to native values and native results to Ruby objects. init_runtime has to
 * run first, because wrapping without an explicit class reads the class table it fills. A module
 * function then builds a Call, which checks the argument count, and draws its arguments from it
 * one by one; a bad argument leaves by longjmp through refuse. Results return through the wrap and
 * take helpers, and the garbage collector later releases whatever native values the pointer
 * objects still own.
 */
#include "bindings/common/rbglue.h"

#include <limits.h>
#include <string.h>

#include <openssl/crypto.h>

namespace kavo::rb {

namespace {

// Every module built from this glue tags its objects with this name, so
// objects made by one module are recognised by the others.
constexpr const char kDataTypeName[] = "kavo pointer";
constexpr const char kRuntimeName[] = "KavoRuntime";
constexpr const char kBaseName[] = "Pointer";

struct TypeInfo {
  PtrType type;
  const char *class_name;
};

// class_name indexes this table by enum value, so entries must keep PtrType's order: X509 is 1,
// and kTypes[1] names "X509". The table also sets the size of g_classes, so a new type needs an
// entry here.
constexpr TypeInfo kTypes[] = {
    {PtrType::KTree, "KTree"},
    {PtrType::X509, "X509"},
    {PtrType::EVP_PKEY, "EVP_PKEY"},
    {PtrType::EVP_MD, "EVP_MD"},
    {PtrType::STACK, "STACK"},
    {PtrType::User, "User"},
    {PtrType::Long, "Long"},
    {PtrType::InAddr, "InAddr"},
    {PtrType::TimeT, "TimeT"},
    {PtrType::SizeT, "SizeT"},
    {PtrType::UnsignedChar, "UnsignedChar"},
    {PtrType::Char, "Char"},
    {PtrType::PAIRSEAL2, "PAIRSEAL2"},
    {PtrType::MonitorMessage, "MonitorMessage"},
};

// Inspection texts in refusals are cut to this many characters.
constexpr long kInspectMax = 30;

// A null release marks a borrowed value. release_now nulls ptr, so a value the script has freed is
// not freed again here; the Pointer record itself is freed either way.
void release_pointer(void *data) {
  auto *p = static_cast<Pointer *>(data);
  if (p->ptr && p->release) p->release(p->ptr);
  ruby_xfree(p);
}

size_t pointer_size(const void *) { return sizeof(Pointer); }

// There is no mark function, so a Pointer must not hold Ruby objects. Immediate freeing runs
// release during the collector's sweep, where it must not allocate Ruby objects.
const rb_data_type_t kDataType = {
    kDataTypeName,
    {nullptr, release_pointer, pointer_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE g_classes[sizeof kTypes / sizeof kTypes[0]];
VALUE g_runtime = Qnil;

const char *class_name(PtrType type) {
  return kTypes[static_cast<int>(type)].class_name;
}

// Looks in under alone, not in its ancestors or Object, so a script's top-level User is not
// mistaken for the runtime's class.
VALUE define_or_get_class(VALUE under, const char *name, VALUE super) {
  if (rb_const_defined_at(under, rb_intern(name)))
    return rb_const_get_at(under, rb_intern(name));
  return rb_define_class_under(under, name, super);
}

VALUE error_class(const char *name) {
  if (rb_const_defined_at(rb_cObject, rb_intern(name)))
    return rb_const_get_at(rb_cObject, rb_intern(name));
  return rb_define_class(name, rb_eRuntimeError);
}

// Pointer objects of any module built from this glue.
Pointer *any_pointer(VALUE object) {
  if (!RB_TYPE_P(object, T_DATA) || !RTYPEDDATA_P(object)) return nullptr;
  const rb_data_type_t *t = RTYPEDDATA_TYPE(object);
  // Each module has its own kDataType at its own address, so names are compared instead. The cast
  // then relies on those modules sharing one Pointer layout.
  if (!t || strcmp(t->wrap_struct_name, kDataTypeName) != 0) return nullptr;
  return static_cast<Pointer *>(RTYPEDDATA_DATA(object));
}

// Overflow flags of rb_integer_pack.
bool pack_long(VALUE value, long *out) {
  int sign =
      rb_integer_pack(value, out, 1, sizeof *out, 0,
                      INTEGER_PACK_LSWORD_FIRST |
                          INTEGER_PACK_NATIVE_BYTE_ORDER | INTEGER_PACK_2COMP);
  return sign >= -1 && sign <= 1;
}

}  // namespace

VALUE runtime_module() { return g_runtime; }

void init_runtime() {
  if (g_runtime != Qnil) return;
  VALUE runtime = rb_const_defined_at(rb_cObject, rb_intern(kRuntimeName))
                      ? rb_const_get_at(rb_cObject, rb_intern(kRuntimeName))
                      : rb_define_module(kRuntimeName);
  VALUE base = define_or_get_class(runtime, kBaseName, rb_cObject);
  rb_undef_alloc_func(base);
  rb_undef_method(rb_singleton_class(base), "new");
  for (const TypeInfo &info : kTypes) {
    VALUE klass = define_or_get_class(runtime, info.class_name, base);
    g_classes[static_cast<int>(info.type)] = klass;
    // The collector does not scan g_classes, so each class is registered to keep it alive.
    rb_gc_register_mark_object(klass);
  }
  // Set last: if a definition raises midway, g_runtime stays nil and the next call starts over,
  // reusing the classes already defined.
  g_runtime = runtime;
  rb_gc_register_mark_object(runtime);
}

VALUE class_of_type(PtrType type) { return g_classes[static_cast<int>(type)]; }

VALUE wrap_empty(PtrType type, VALUE klass) {
  Pointer *p = nullptr;
  // The macro zeroes the new Pointer, so if the object is collected before set_value runs,
  // release_pointer finds a null ptr and releases nothing.
  VALUE object = TypedData_Make_Struct(
      NIL_P(klass) ? class_of_type(type) : klass, Pointer, &kDataType, p);
  p->type = type;
  return object;
}

void set_value(VALUE object, void *ptr, void (*release)(void *), int kind) {
  auto *p = static_cast<Pointer *>(RTYPEDDATA_DATA(object));
  p->ptr = ptr;
  p->release = release;
  p->kind = kind;
}

VALUE wrap(PtrType type, void *ptr, void (*release)(void *), int kind) {
  VALUE object = wrap_empty(type);
  set_value(object, ptr, release, kind);
  return object;
}

// A released object keeps its type and is still returned here, so callers must test released
// themselves, as Call::object does.
Pointer *pointer_of(VALUE object, PtrType type) {
  Pointer *p = any_pointer(object);
  return p && p->type == type ? p : nullptr;
}

// Keeps argv without copying it, so the array must outlive the Call. The converters index it
// unchecked and rely on this count test.
Call::Call(const char *operation, int argc, const VALUE *argv, int expected)
    : operation_(operation), argc_(argc), argv_(argv) {
  if (argc != expected)
    rb_raise(rb_eArgError, "wrong # of arguments(%d for %d)", argc, expected);
}

void Call::refuse(int index, int position, const char *type, VALUE cls,
                  const char *prefix) {
  VALUE value = index < argc_ ? argv_[index] : Qnil;
  VALUE inspected = rb_inspect(value);
  // A 40-character ASCII string inspects to 42 with its quotes, and is shown as the first 30
  // characters plus "...".
  if (RSTRING_LEN(inspected) > kInspectMax) {
    inspected = rb_str_substr(inspected, 0, kInspectMax);
    rb_str_cat_cstr(inspected, "...");
  }
  VALUE text = rb_sprintf(
      "%sExpected argument %d of type %s, but got %s %" PRIsVALUE
      "\n\tin the call of '%s'",
      prefix, position, type, rb_obj_classname(value), inspected, operation_);
  rb_exc_raise(rb_exc_new_str(NIL_P(cls) ? rb_eTypeError : cls, text));
}

Pointer *Call::object(int index, int position, const char *type, PtrType kind,
                      bool nullable) {
  VALUE value = argv_[index];
  if (NIL_P(value)) {
    if (nullable) return nullptr;
    refuse(index, position, type, rb_eArgError, "invalid null reference ");
  }
  Pointer *p = pointer_of(value, kind);
  if (!p) refuse(index, position, type);
  if (p->released)
    rb_raise(object_deleted_error(),
             "argument %d of '%s': the %s object was already released",
             position, operation_, class_name(kind));
  return p;
}

void *Call::pointer(int index, int position, const char *type, PtrType kind,
                    bool nullable) {
  Pointer *p = object(index, position, type, kind, nullable);
  // The object itself can be valid yet hold a null ptr, for instance before set_value; a non-null
  // argument refuses that just like nil.
  if (p && !p->ptr && !nullable)
    refuse(index, position, type, rb_eArgError, "invalid null reference ");
  return p ? p->ptr : nullptr;
}

const char *Call::text(int index, int position, const char *type,
                       bool nullable) {
  VALUE value = argv_[index];
  if (RB_TYPE_P(value, T_STRING)) {
    // The core operations take NUL-terminated names: a NUL inside would
    // silently cut them.
    if (memchr(RSTRING_PTR(value), '\0', RSTRING_LEN(value)))
      refuse(index, position, type, rb_eArgError);
    // Points into the Ruby string, so the result is usable only while that string stays alive and
    // unmodified.
    return StringValueCStr(value);
  }
  if (!NIL_P(value) && pointer_of(value, PtrType::Char))
    return static_cast<const char *>(
        pointer(index, position, type, PtrType::Char, nullable));
  if (NIL_P(value) && !nullable)
    refuse(index, position, type, rb_eArgError, "invalid null reference ");
  if (!NIL_P(value)) refuse(index, position, type);
  return nullptr;
}

const void *Call::bytes(int index, int position, const char *type,
                        size_t *len) {
  VALUE value = argv_[index];
  if (NIL_P(value))
    refuse(index, position, type, rb_eArgError, "invalid null reference ");
  if (!RB_TYPE_P(value, T_STRING)) refuse(index, position, type);
  *len = static_cast<size_t>(RSTRING_LEN(value));
  return RSTRING_PTR(value);
}

long Call::to_long(int index, int position, const char *type) {
  VALUE value = argv_[index];
  long out = 0;
  if (!RB_INTEGER_TYPE_P(value) || !pack_long(value, &out))
    refuse(index, position, type);
  return out;
}

int Call::to_int(int index, int position, const char *type) {
  long wide = to_long(index, position, type);
  // With a 64-bit long, 3000000000 passes to_long but exceeds INT_MAX, giving RangeError; a
  // non-integer has already raised TypeError there.
  if (wide < INT_MIN || wide > INT_MAX)
    refuse(index, position, type, rb_eRangeError);
  return static_cast<int>(wide);
}

VALUE int_result(long value) { return LONG2NUM(value); }

namespace {

// rb_protect passes its callback a single VALUE, so the pointer and length travel as the address
// of this struct.
struct OwnedBytes {
  const char *data;
  long len;
};

VALUE new_string(VALUE arg) {
  auto *b = reinterpret_cast<const OwnedBytes *>(arg);
  return rb_str_new(b->data, b->len);
}

// Copies into a String under rb_protect, frees, then re-raises a failure.
VALUE copy_then_free(const char *data, long len,
                     void (*free_fn)(void *, size_t), size_t wipe_len) {
  OwnedBytes b = {data, len};
  int state = 0;
  VALUE s = rb_protect(new_string, reinterpret_cast<VALUE>(&b), &state);
  // Must come before rb_jump_tag, which does not return; otherwise a failed copy would leak the
  // native buffer.
  free_fn(const_cast<char *>(data), wipe_len);
  if (state) rb_jump_tag(state);
  return s;
}

// OPENSSL_clear_free is a macro, so a real function is needed to pass as free_fn. Buffers given to
// take_text and take_bytes must come from OpenSSL's allocator.
void clear_free(void *p, size_t len) { OPENSSL_clear_free(p, len); }

}  // namespace

VALUE take_text(char *text) {
  if (!text) return Qnil;
  size_t len = strlen(text);
  return copy_then_free(text, static_cast<long>(len), clear_free, len);
}

VALUE peek_text(const char *text) {
  return text ? rb_str_new_cstr(text) : Qnil;
}

VALUE take_bytes(unsigned char *bytes, size_t len) {
  if (!bytes) return Qnil;
  return copy_then_free(reinterpret_cast<char *>(bytes), static_cast<long>(len),
                        clear_free, len);
}

VALUE null_reference_error() { return error_class("NullReferenceError"); }
VALUE object_deleted_error() { return error_class("ObjectPreviouslyDeleted"); }

}  // namespace kavo::rb
