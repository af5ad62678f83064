#pragma once

// The daemon's entry: returns the event loop's result, or -1 when the
// services cannot be started.
int daemonMain(int argc, char** argv);
