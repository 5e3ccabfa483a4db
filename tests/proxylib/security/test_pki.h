// Kept for the tests that still include it: the test PKI is shared by all
// tests now.
#ifndef KAVO_TESTS_PROXYLIB_SECURITY_TEST_PKI_H
#define KAVO_TESTS_PROXYLIB_SECURITY_TEST_PKI_H

#include "tests/support/pki.h"

#endif
