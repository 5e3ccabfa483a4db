#include "proxylib/startup.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/ktree.h"
#include "core/monitormessage.h"
#include "core/util_err.h"
#include "core/utilities.h"
#include "proxylib/acl_err.h"
#include "proxylib/antidos_err.h"
#include "proxylib/security/archive_err.h"
#include "proxylib/security/securelog_err.h"
#include "proxylib/soap/soap_message_err.h"
#include "proxylib/soap/soap_reader_err.h"

namespace {

struct ErrorTable {
  void (*load)(void);
  void (*unload)(void);
};

// The error texts that any program may raise, loaded in this order.  Every
// entry must be linkable by the core-only programs (pwchange, bootunlock,
// statagent, vigilsend): a module whose tables sit beside heavy code keeps
// them in a small unit of their own (securelog_err, soap_message_err,
// soap_reader_err, archive_err).
const ErrorTable kErrorTables[] = {
    {ERR_load_UTIL_strings, ERR_unload_UTIL_strings},
    {ERR_load_KTREE_strings, ERR_unload_KTREE_strings},
    {ERR_load_SLOG_strings, ERR_unload_SLOG_strings},
    {ERR_load_ADOS_strings, ERR_unload_ADOS_strings},
    {ERR_load_ACL_strings, ERR_unload_ACL_strings},
    {ERR_load_MOPO_strings, ERR_unload_MOPO_strings},
    {ERR_load_SOAPM_strings, ERR_unload_SOAPM_strings},
    {ERR_load_SOAPR_strings, ERR_unload_SOAPR_strings},
    {ERR_load_ARCH_strings, ERR_unload_ARCH_strings},
};

[[noreturn]] void startup_failed(const char *text) {
  fputs(text, stderr);
  exit(1);
}

}  // namespace

extern "C" {

// A signed message's body, its DER and its decoding are each allocated and
// freed once per request, megabytes at a time.  By default the C library
// maps such blocks afresh or trims the heap's top after them, and every
// fresh page then costs a fault and zeroing again: for a body of a few
// megabytes that costs several times the copying and hashing themselves.
// Blocks up to kMmapThreshold come from the heap, and up to kTrimThreshold
// of freed heap stays for the next request.
void UTIL_tuneHeap(void) {
  constexpr int kMmapThreshold = 8 << 20;
  constexpr int kTrimThreshold = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void UTIL_initLibrary(void) {
  UTIL_tuneHeap();
  if (!UTIL_peekKavoTop()) startup_failed("UTIL_peekKavoTop() failed\n");
  if (!KTREE_rootDir()) startup_failed("KTREE_rootDir() failed\n");
  // No OpenSSL configuration file: the system's behaviour must not depend
  // on the host's openssl.cnf.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
  for (const ErrorTable &table : kErrorTables) table.load();
  SYS_lib_error_code = ERR_LIB_SYS;
  ERR_load_SYS_strings();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG |
                          OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
  if (getenv("KAVO_VERBOSE_ERRORS")) UTIL_verbose_errors = 1;
  srandom(static_cast<unsigned>(time(nullptr)));
  xmlInitParser();
  UTIL_init_i18n();
}

// OPENSSL_cleanup() is never called: OpenSSL cannot start again after it,
// and the start-up must be able to run again.
void UTIL_cleanupLibrary(void) {
  for (const ErrorTable &table : kErrorTables) table.unload();
  ERR_clear_error();
  OPENSSL_thread_stop();
  UTIL_resetKavoTop();
  KTREE_root_initialized = 0;
  xmlCleanupParser();
}

}  // extern "C"
