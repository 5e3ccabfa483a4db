// The constants that the Ruby module Ktree publishes.
#ifndef KAVO_BINDINGS_KTREE_KTREE_CONSTANTS_H
#define KAVO_BINDINGS_KTREE_KTREE_CONSTANTS_H

#include <ruby.h>

namespace kavo::ktree {

struct IntConstant {
  const char *name;
  long value;
};

extern const IntConstant kUnusedMarkers[3];
extern const IntConstant kFileTypes[4];
extern const IntConstant kDefaults[12];
extern const IntConstant kFunctionCodes[37];
extern const IntConstant kReasonCodes[54];

// The String constants naming the tree's branches and fields.
void define_path_constants(VALUE module);

}  // namespace kavo::ktree

#endif
