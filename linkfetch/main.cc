/*
 * Hands the process to linkfetch_main() and exits with its result.
 */
#include "linkfetch/linkfetch.h"

int main() { return linkfetch_main(); }
