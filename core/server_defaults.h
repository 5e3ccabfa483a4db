// Default values of a fresh configuration tree.
#ifndef KAVO_CORE_SERVER_DEFAULTS_H
#define KAVO_CORE_SERVER_DEFAULTS_H

#ifdef __cplusplus
extern "C" {
#endif

// Write their rows under KTREE_rootDir() in order: 1, or 0 at the first
// failing row (the rows before it stay written).
int KTREE_writeProxyDefaults(void);
int KTREE_writeCentralDefaults(void);

#ifdef __cplusplus
}
#endif

#endif
