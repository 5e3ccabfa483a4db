// Writes one audit record, so that tests can see under which identity.
#include "webvault/audit.h"

int main() {
  auditLog("audit probe");
  return 0;
}
