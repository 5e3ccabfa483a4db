/*
 * Passes the command line to askgate_main, whose result becomes the exit status.
 */
#include "askgate/askgate.h"

int main(int argc, char **argv) { return askgate_main(argc, argv); }
