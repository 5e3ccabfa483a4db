/*
 * Loads the archiving settings from the configuration tree, then carries out one run: separate the
 * rotated logs, upload them through the script, write the audit record, remove the temporary
 * files. The settings struct joins the two stages, so it must be filled before archiveLogs, whose
 * script arguments borrow its url.
 */
#include "webvault/webvault.h"

#include <syslog.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>

#include "core/ktree.h"
#include "core/log.h"
#include "core/ptr.h"
#include "core/tree_paths.h"
#include "webvault/archive.h"
#include "webvault/audit.h"

namespace {

// The alert comes first because it reports the OpenSSL error queue, which is then emptied so that
// later alerts don't repeat these errors.
int alert_fail(const char *text) {
  WEBVAULT_alert(text);
  ERR_clear_error();
  return -1;
}

// On entry s->url must be null or OpenSSL-allocated, since it is freed here. If a later read
// fails, the new url stays in s for the caller to free, while the numeric fields remain untouched.
bool read_fields(KTree *tree, ArchiveSettings *s) {
  long autohttp = 0, method = 0, gzip = 0, timeout = 0;
  if (!KTREE_readInt(tree, TREEPATH_AUTOHTTP, &autohttp) ||
      !KTREE_readInt(tree, "proxy/logging/method", &method))
    return false;
  char *url = KTREE_readString(tree, "proxy/logging/url");
  if (!url) return false;
  OPENSSL_free(s->url);
  s->url = url;
  if (!KTREE_readIntDefault(tree, "proxy/logging/gzip", &gzip, 0) ||
      !KTREE_readIntDefault(tree, "proxy/logging/upload_timeout", &timeout,
                            WEBVAULT_DEFAULT_UPLOAD_TIMEOUT))
    return false;
  s->autohttp = autohttp;
  s->method = method;
  s->gzip = gzip;
  // Zero or negative also means the default: 0 or -5 becomes 3600, 90 stays 90.
  s->upload_timeout = timeout > 0 ? timeout : WEBVAULT_DEFAULT_UPLOAD_TIMEOUT;
  return true;
}

}  // namespace

extern "C" {

void WEBVAULT_alert(const char *text) {
  LOG_logAndAlertLocal(LOG_ALERT, "webvault", 1, "%s", text);
}

int readArchiveSettings(ArchiveSettings *settings) {
  kavo::KTreePtr tree = kavo::ktree_open_root();
  if (!tree)
    return alert_fail(
        "Automatic log archiving failed, cannot open configuration");
  kavo::TreeLock lock(tree.get(), kavo::TreeLock::kRead);
  if (!lock)
    return alert_fail(
        "Automatic log archiving failed, cannot lock configuration");
  bool ok = read_fields(tree.get(), settings);
  if (!ok)
    alert_fail("Automatic log archiving failed, cannot read configuration");
  // Reached after a failed read too, so one call can raise two alerts.
  if (!lock.unlock())
    return alert_fail(
        "Automatic log archiving failed, cannot unlock configuration");
  return ok ? 0 : -1;
}

int archiveLogs(const ArchiveSettings *settings) {
  // Any method but 0 is POST, and the script must be told the same.
  const char *method_digit = settings->method ? "1" : "0";
  const char *const argv[] = {WEBVAULT_UPLOAD_SCRIPT, settings->url,
                              method_digit, nullptr};
  long long total = 0;
  int r = ARCH_separateLogs(&total, 0, 0, settings->gzip != 0);
  if (r != 0) {
    WEBVAULT_alert(
        "Automatic log archiving failed, cannot prepare log files for "
        "archiving");
    ERR_clear_error();
    return r;
  }
  int timeout = static_cast<int>(settings->upload_timeout);
  if (ARCH_launchScriptWithin(argv, timeout) != 0) {
    WEBVAULT_alert("Automatic log archiving failed, cannot archive log files");
    ERR_clear_error();
    if (ARCH_restoreLogs() != 0) {
      LOG_lineStack(LOG_ALERT, "Cannot move temporary files back.");
      ERR_clear_error();
    }
    return -1;
  }
  auditLog(
      "Query logs archived over HTTP, url = %s, method = %s, gzip = %s, auto "
      "= %s",
      settings->url, settings->method ? "POST" : "PUT",
      settings->gzip ? "on" : "off", "true");
  // The upload has succeeded by now, so a failure here doesn't restore the logs; the next run
  // would send them again.
  r = ARCH_removeTemp(0);
  if (r < 0) {
    WEBVAULT_alert(
        "Automatic log archiving failed, cannot remove temporary files after "
        "a successful arhiving.");
    ERR_clear_error();
  }
  return r;
}

}  // extern "C"
