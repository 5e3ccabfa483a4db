/*
 * Hands the process arguments to svcprobe_main and returns its exit status.
 */
#include "svcprobe/svcprobe.h"

int main(int argc, char **argv) { return svcprobe_main(argc, argv); }
