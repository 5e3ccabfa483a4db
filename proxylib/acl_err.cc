/*
 * Pairs the numeric codes of the ACL database's errors with the texts a reader sees, and ties both
 * tables to one library object. The raise routine reports a function and a reason code against
 * that object; load and unload pass on the same object, so the texts belong to the errors raised
 * here.
 */
#include "proxylib/acl_err.h"

namespace {

// Function names and reason texts reach peers in faults: keep them exactly
// as published, misspellings included.
const ERRLIB_FUNCTION kFunctions[] = {
    {ACL_F_ACL_ADD_ENTRY, "ACL_ADD_ENTRY"},
    {ACL_F_ACL_CREATE, "ACL_CREATE"},
    {ACL_F_ACL_IS_ALLOWED_QUERY, "ACL_IS_ALLOWED_QUERY"},
    {ACL_F_ACL_LIST, "ACL_LIST"},
    {ACL_F_ACL_OPEN, "ACL_OPEN"},
    {ACL_F_ACL_REMOVE_ENTRY, "ACL_REMOVE_ENTRY"},
    {ACL_F_ACL_SAVE, "ACL_save"},
    {ACL_F_ADD_CHECKSUM_DATA, "ADD_CHECKSUM_DATA"},
    {ACL_F_LOAD_DATABASE, "LOAD_DATABASE"},
    {ACL_F_STRIP_QUERY_VERSION, "STRIP_QUERY_VERSION"},
    {0, nullptr}};

// The zero row ends the table, as in kFunctions, so new rows go above it.
const ERRLIB_REASON kReasons[] = {
    {ACL_R_CANNOT_INITIALIZE_MUTEX, "cannot initialize mutex"},
    {ACL_R_CANNOT_LOAD_ACL, "cannot load acl"},
    {ACL_R_CANNOT_OPEN_ACL_DATABASE, "cannot open acl database"},
    {ACL_R_CANNOT_OPEN_CONFIGURATION, "cannot open configuration"},
    {ACL_R_CANNOT_READ_DATA, "cannot read data"},
    {ACL_R_CANNOT_STRIP_VERSION_NUMBER, "cannot strip version number"},
    {ACL_R_CANNOT_WRITE_DATABASE, "cannot write database"},
    {ACL_R_INVALID_ACL, "invalid acl"},
    {0, nullptr}};

}  // namespace

extern "C" {

ERRLIB_LIBRARY ACL_error_library =
    ERRLIB_DEFINE("Kavo acl database", kFunctions, kReasons);

// Both code ranges start at 100, so swapped arguments still compile but name the wrong texts.
void ERR_ACL_error(int function, int reason, const char *file, int line) {
  ERRLIB_raise(&ACL_error_library, function, reason, file, line);
}

void ERR_load_ACL_strings(void) { ERRLIB_load(&ACL_error_library); }

void ERR_unload_ACL_strings(void) { ERRLIB_unload(&ACL_error_library); }

}  // extern "C"
