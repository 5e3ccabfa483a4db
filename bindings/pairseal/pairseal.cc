// The Ruby module Pairseal: the organisation's partner-encryption keys for
// the web administration interface (make a private key, load it into a
// context, read the public key, name a public key).  Each function checks
// and converts its arguments, calls the core operation and converts the
// result; failures come back as -1 or nil with the reasons on the error
// queue, refused arguments raise before the core runs.
#include <openssl/crypto.h>

#include "bindings/common/rbglue.h"
#include "core/digest.h"
#include "core/pairseal2.h"

using kavo::rb::Call;
using kavo::rb::Pointer;
using kavo::rb::PtrType;

namespace {

constexpr const char *kCtxType = "struct PAIRSEAL2 *";
constexpr const char *kTextType = "char const *";

// A context the script dropped without PAIRSEAL2_free goes with its
// object; one it freed is marked released and raises on further use.
void release_ctx(void *p) { PAIRSEAL2_free(static_cast<PAIRSEAL2 *>(p)); }

PAIRSEAL2 *ctx_arg(Call &c, int index) {
  return static_cast<PAIRSEAL2 *>(
      c.pointer(index, index, kCtxType, PtrType::PAIRSEAL2, false));
}

#define PAIRSEAL_FN(name, count)                          \
  VALUE m_##name(int argc, VALUE *argv, VALUE /*self*/) { \
    Call c(#name, argc, argv, count);

#define PAIRSEAL_END }

PAIRSEAL_FN(PAIRSEAL2_new, 0)
VALUE object = kavo::rb::wrap_empty(PtrType::PAIRSEAL2);
PAIRSEAL2 *ctx = PAIRSEAL2_new();
if (!ctx) return Qnil;
kavo::rb::set_value(object, ctx, release_ctx);
return object;
PAIRSEAL_END

PAIRSEAL_FN(PAIRSEAL2_free, 1)
Pointer *p = c.object(0, 0, kCtxType, PtrType::PAIRSEAL2, true);
kavo::rb::release_now(p, PAIRSEAL2_free);
return Qnil;
PAIRSEAL_END

PAIRSEAL_FN(PAIRSEAL2_set_me, 2)
PAIRSEAL2 *ctx = ctx_arg(c, 0);
const char *key = c.text(1, 1, kTextType, false);
return kavo::rb::int_result(PAIRSEAL2_set_me(ctx, key));
PAIRSEAL_END

PAIRSEAL_FN(PAIRSEAL2_generate_key, 0)
return kavo::rb::take_text(PAIRSEAL2_generate_key());
PAIRSEAL_END

// The core stops the program when the context has no own key yet; a
// script's mistake must not take the interpreter down.
PAIRSEAL_FN(PAIRSEAL2_my_public, 1)
PAIRSEAL2 *ctx = ctx_arg(c, 0);
if (!PAIRSEAL2_has_me(ctx))
  rb_raise(rb_eArgError, "PAIRSEAL2_my_public: the context has no own key");
return kavo::rb::take_text(PAIRSEAL2_my_public(ctx));
PAIRSEAL_END

PAIRSEAL_FN(PAIRSEAL2_keyname_md5, 1)
const char *key = c.text(0, 0, kTextType, false);
return kavo::rb::take_text(PAIRSEAL2_keyname_md5(key));
PAIRSEAL_END

using ModuleFunction = VALUE (*)(int, VALUE *, VALUE);
struct FunctionEntry {
  const char *name;
  ModuleFunction function;
};
#define ENTRY(name) \
  { #name, m_##name }
constexpr FunctionEntry kFunctions[] = {
    ENTRY(PAIRSEAL2_new),       ENTRY(PAIRSEAL2_free),
    ENTRY(PAIRSEAL2_set_me),    ENTRY(PAIRSEAL2_generate_key),
    ENTRY(PAIRSEAL2_my_public), ENTRY(PAIRSEAL2_keyname_md5),
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void Init_pairseal(void) {
  kavo::rb::init_runtime();
  VALUE module = rb_define_module("Pairseal");
  for (const FunctionEntry &e : kFunctions)
    rb_define_module_function(module, e.name, e.function, -1);
}
