/*
 * Hands the process arguments to launcherMain and returns its result.
 */
#include "Launcher.h"

int main(int argc, char** argv) { return launcherMain(argc, argv); }
