// Glue shared by the Ruby extension modules: argument checks and
// conversions with the modules' refusal texts, and the opaque pointer
// objects that stand for native values.
//
// Every pointer object is a TypedData object of a class under the runtime
// module KavoRuntime (one class per native type, all derived from
// KavoRuntime::Pointer, which has no constructor).  An object may own its
// native value: the garbage collector then releases it with the object.
//
// The helpers raise Ruby exceptions (longjmp): callers must hold no C++
// object with a destructor in a frame that calls them.
#ifndef KAVO_BINDINGS_COMMON_RBGLUE_H
#define KAVO_BINDINGS_COMMON_RBGLUE_H

#include <ruby.h>
#include <stddef.h>

namespace kavo::rb {

// The native types that pointer objects stand for.
enum class PtrType {
  KTree,
  X509,
  EVP_PKEY,
  EVP_MD,
  STACK,
  User,
  Long,
  InAddr,
  TimeT,
  SizeT,
  UnsignedChar,
  Char,
  PAIRSEAL2,
  MonitorMessage,
};

// What a STACK object holds, so a list of addresses is never read as a list
// of texts.
enum StackKind { kStackStrings = 1, kStackAddresses = 2 };

// The native state of one pointer object.
struct Pointer {
  PtrType type;
  int kind;                 // sub-kind (StackKind for STACK), else 0
  void *ptr;                // null after release
  void (*release)(void *);  // owner's release; null: not owned
  bool released;            // released by the script (e.g. KTREE_free)
};

// Creates (once per interpreter) the runtime module, its base class and
// the class of every pointer type.
void init_runtime();
VALUE class_of_type(PtrType type);
VALUE runtime_module();

// A new pointer object; release (may be null) frees ptr with the object.
VALUE wrap(PtrType type, void *ptr, void (*release)(void *), int kind = 0);
// A pointer object still without a value, to be filled by set_value once a
// native call has returned it (so the allocation cannot fail afterwards).
// klass: a subclass of the type's class (allocators), or nil.
VALUE wrap_empty(PtrType type, VALUE klass = Qnil);
void set_value(VALUE object, void *ptr, void (*release)(void *), int kind = 0);
// The state of a pointer object of the given type, or null.
Pointer *pointer_of(VALUE object, PtrType type);

// A script's explicit free (KTREE_free, MM_free...): the native value goes
// now, the object stays as a marker that raises on further use.
template <class T>
void release_now(Pointer *p, void (*free_fn)(T *)) {
  if (!p) return;
  free_fn(static_cast<T *>(p->ptr));
  p->ptr = nullptr;
  p->released = true;
}

// One call of a module function: checks the argument count on creation
// (ArgumentError "wrong # of arguments(%d for N)") and converts arguments.
// index is the Ruby argument, position the core operation's argument
// number shown in refusal texts, type the C type text shown there.
class Call {
 public:
  Call(const char *operation, int argc, const VALUE *argv, int expected);

  // Pointer objects; nil gives null.  Non-null variants refuse nil with
  // ArgumentError "invalid null reference ..." (the core operations treat a
  // null there as a programming error).  A released object raises
  // ObjectPreviouslyDeleted.
  Pointer *object(int index, int position, const char *type, PtrType kind,
                  bool nullable);
  void *pointer(int index, int position, const char *type, PtrType kind,
                bool nullable);

  // NUL-terminated text (a String without NUL bytes, or a Char object).
  const char *text(int index, int position, const char *type, bool nullable);
  // The bytes of a String and their count (nil refused).
  const void *bytes(int index, int position, const char *type, size_t *len);
  long to_long(int index, int position, const char *type);
  int to_int(int index, int position, const char *type);

  // Raises TypeError (or cls) with the refusal text of an argument.
  [[noreturn]] void refuse(int index, int position, const char *type,
                           VALUE cls = Qnil, const char *prefix = "");

 private:
  const char *operation_;
  int argc_;
  const VALUE *argv_;
};

// Result conversions.  take_* free the native value after copying it, also
// when the copy raises.
VALUE int_result(long value);
VALUE take_text(char *text);
VALUE peek_text(const char *text);
VALUE take_bytes(unsigned char *bytes, size_t len);

// The classes of the module errors, defined under Object on first use.
VALUE null_reference_error();
VALUE object_deleted_error();

}  // namespace kavo::rb

#endif
