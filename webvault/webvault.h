// webvault, the archiver: sends the rotated query-log files of this host
// to the archive over HTTP through the operator's upload script, writes an
// audit record, and cleans up; after a failed upload the files go back to
// the log directory, where the next run finds them again.
#ifndef KAVO_WEBVAULT_WEBVAULT_H
#define KAVO_WEBVAULT_WEBVAULT_H

#ifdef __cplusplus
extern "C" {
#endif

// The upload script under the top directory; it gets the URL and the
// method digit ("0" PUT, "1" POST) as arguments.
#define WEBVAULT_UPLOAD_SCRIPT "/etc/vault-push"
// Seconds an upload may take when the configuration names no limit.
#define WEBVAULT_DEFAULT_UPLOAD_TIMEOUT 3600

typedef struct {
  char *url;                 // owned (OPENSSL_free)
  long long method;          // 0 PUT, else POST
  long long autohttp;        // not 0: archiving allowed
  long long gzip;            // not 0: compress before the upload
  long long upload_timeout;  // seconds; the script is killed after them
} ArchiveSettings;

// Reads proxy/logging/{autohttp,method,url,gzip,upload_timeout}.  0, or -1
// after a local alert.
int readArchiveSettings(ArchiveSettings *settings);

// One archiving run; 0, or a negative result after a local alert.
int archiveLogs(const ArchiveSettings *settings);

// The archiver's local alert: logged and mailed to root with the queue.
void WEBVAULT_alert(const char *text);

#ifdef __cplusplus
}
#endif

#endif
