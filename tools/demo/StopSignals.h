// Ctrl-C (SIGINT), SIGTERM and SIGHUP while pellix_demo runs. The handler
// only notes the signal; the demo ends the step it is in, lets the round's
// layout go (its namespaces, programs and files) and exits 128 + the signal.
// A terminal's Ctrl-C reaches the programs the demo started as well (they
// share its process group), so the step in progress ends at once. The
// layout's commands run without system(), which would ignore SIGINT here
// while each runs and lose one that came as a command began or ended.
#pragma once

namespace linkdemo {

// Installs the handler for the three signals.
void catchStopSignals();

// The first of them that came, or 0.
int stopSignal();

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stopSignalName(int signal);

}  // namespace linkdemo
