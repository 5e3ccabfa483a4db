/*
 * Passes the command line to permpush_main() and exits with its result.
 */
#include "permpush/permpush.h"

int main(int argc, char **argv) { return permpush_main(argc, argv); }
