#include "svcprobe/main.h"

int main(int argc, char **argv) { return svcprobe_main(argc, argv); }
