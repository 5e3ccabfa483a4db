// The common start-up and clean-up of every program.
#ifndef KAVO_PROXYLIB_STARTUP_H
#define KAVO_PROXYLIB_STARTUP_H

#ifdef __cplusplus
extern "C" {
#endif

// Called first in every program's main: top directory, configuration root,
// OpenSSL (no configuration file), the error texts, KAVO_VERBOSE_ERRORS,
// libxml2 and the message catalogue.  Ends the process on failure.
void UTIL_initLibrary(void);
// Keeps freed heap memory for the next request instead of handing it back
// to the system (called by UTIL_initLibrary; a benchmark that measures the
// library as the programs run it calls it too).
void UTIL_tuneHeap(void);
// Called last before a normal exit; the start-up may run again after it.
void UTIL_cleanupLibrary(void);

#ifdef __cplusplus
}
#endif

#endif
