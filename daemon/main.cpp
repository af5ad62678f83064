/*
 * Hands the process arguments to daemonMain and returns its result.
 */
#include "DaemonMain.h"

int main(int argc, char** argv) { return daemonMain(argc, argv); }
