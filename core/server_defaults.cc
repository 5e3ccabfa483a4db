/*
 * Fills a configuration tree with start values from two constant tables, one for each exported
 * function. Those functions hand their table and an error function code to write_defaults, which
 * opens the tree at KTREE_rootDir() and walks the rows from top to bottom. write_row picks the
 * KTREE call from the shape of the row. Nothing is read from the tree first, so rows are written
 * without regard to what it holds.
 */
#include "core/server_defaults.h"

#include <memory>

#include "core/check.h"
#include "core/ktree.h"
#include "core/ptr.h"
#include "core/tree_paths.h"

namespace {

// One row of a defaults table: an integer field, a text field, or (with a
// null value and text) a branch that must exist.
struct DefaultRow {
  const char *path;
  long value;
  // A non-null text makes this a text row, and value is then ignored.
  const char *text;
  bool branch;
  // The reason code queued when this row cannot be written.
  int reason;
};

int write_row(KTree *tree, const DefaultRow &row) {
  // Tested first: the branch rows also have a null text and would otherwise be written as the
  // integer 0.
  if (row.branch) return KTREE_createBranch(tree, row.path);
  if (row.text) return KTREE_writeString(tree, row.path, row.text);
  return KTREE_writeInt(tree, row.path, row.value);
}

// N comes from the array itself, so a row added to a table is written without a count to update.
template <size_t N>
int write_defaults(const DefaultRow (&rows)[N], int function) {
  const char *root = KTREE_rootDir();
  if (!root) return 0;
  kavo::KTreePtr tree(KTREE_new(root));
  if (!tree) return 0;
  for (const DefaultRow &row : rows) {
    if (!write_row(tree.get(), row))
      return KAVO_FAIL(
          0, ERR_KTREE_error(function, row.reason, OPENSSL_FILE, OPENSSL_LINE));
  }
  return 1;
}

// Shared by the branch rows, so this code alone does not tell which branch failed.
constexpr int kNoBranches = KTREE_R_CANNOT_CREATE_DIRECTORIES;

// A null text with branch false means an integer, even when it is 0: the TREEPATH_PRODUCER_TIMEOUT
// row writes 60 and the TREEPATH_AUTOHTTP row writes 0.
const DefaultRow kProxyDefaults[] = {
    {TREEPATH_ANTIDOS_LIST, 0, "", false, KTREE_R_CANNOT_WRITE_ANTIDOS_LIST},
    {TREEPATH_PRODUCER_TIMEOUT, 60, nullptr, false,
     KTREE_R_CANNOT_WRITE_PRODUCER_TIMEOUT},
    {TREEPATH_SENDHASH_PERIOD, 3600, nullptr, false,
     KTREE_R_CANNOT_WRITE_SENDHASH_PERIOD},
    {TREEPATH_LOG_SYNC_PERIOD, 10, nullptr, false,
     KTREE_R_CANNOT_WRITE_SYNC_PERIOD},
    {TREEPATH_LOG_MAX_FILESIZE, 20000000, nullptr, false,
     KTREE_R_CANNOT_WRITE_LOGGING_MAX_FILESIZE},
    {TREEPATH_HUBRECORDER_PORT, 5556, nullptr, false,
     KTREE_R_CANNOT_WRITE_LOGGING_HUBRECORDER_PORT},
    {TREEPATH_AUTOHTTP, 0, nullptr, false,
     KTREE_R_CANNOT_WRITE_LOGGING_AUTO_HTTP},
    {TREEPATH_ASYNC_BASEDELAY, 300, nullptr, false,
     KTREE_R_CANNOT_WRITE_PROXY_ASYNC_BASEDELAY},
    {TREEPATH_ASYNC_MAXDELAY, 18000, nullptr, false,
     KTREE_R_CANNOT_WRITE_PROXY_ASYNC_MAXDELAY},
    {TREEPATH_ASYNC_MAXSENDERS, 1000, nullptr, false,
     KTREE_R_CANNOT_WRITE_PROXY_ASYNC_MAXSENDERS},
    {"proxy/consumers", 0, nullptr, true, kNoBranches},
    {TREEPATH_CONSUMERS, 0, nullptr, true, kNoBranches},
    {TREEPATH_CERTS, 0, nullptr, true, kNoBranches},
    {TREEPATH_CURRENT_CERT, 0, nullptr, true, kNoBranches},
    {"proxy/certs/new", 0, nullptr, true, kNoBranches},
    {"proxy/logging", 0, nullptr, true, kNoBranches},
    {TREEPATH_REGISTERED_CERTS, 0, nullptr, true, kNoBranches},
    {TREEPATH_SEAL_LOCAL_ACTIVE, 0, nullptr, false,
     KTREE_R_CANNOT_WRITE_PROXY_LOGGING_SEAL_LOCAL_ACTIVE},
};

// The integers come before the branches: when the first branch cannot be made, the three logging
// values are already in the tree.
const DefaultRow kCentralDefaults[] = {
    {"central/logging/max_filesize", 20000000, nullptr, false,
     KTREE_R_CANNOT_WRITE_LOGGING_MAX_FILESIZE},
    {"central/logging/sync_period", 1, nullptr, false,
     KTREE_R_CANNOT_WRITE_LOGGING_SYNC_PERIOD},
    {"central/logging/tcp_port", 5556, nullptr, false,
     KTREE_R_CANNOT_WRITE_LOGGING_HUBRECORDER_PORT},
    {"central/primdns/monitoring/monitor", 0, nullptr, true, kNoBranches},
    {"central/primdns/monitoring/secserver", 0, nullptr, true, kNoBranches},
};

}  // namespace

extern "C" {

int KTREE_writeProxyDefaults(void) {
  return write_defaults(kProxyDefaults, KTREE_F_KTREE_WRITE_PROXY_DEFAULTS);
}

int KTREE_writeCentralDefaults(void) {
  return write_defaults(kCentralDefaults, KTREE_F_KTREE_WRITE_CENTRAL_DEFAULTS);
}

}  // extern "C"
