// Ctrl-C (SIGINT), SIGTERM and SIGHUP while pellix_demo runs. The handler
// only notes the signal; the demo ends the step it is in, lets the round's
// layout go (its namespaces, programs and files) and exits 128 + the signal.
// A terminal's Ctrl-C reaches the programs the demo started as well (they
// share its process group). The layout's and the start-up checks' commands
// run in a process group of their own (tests/stun/lab/LabSteps.h): the demo
// gives the lab its stop check, so the command in progress is ended by the
// demo whichever of the three came and whoever sent it, no further step is
// made, and a check or a removal is never cut short by the terminal.
#pragma once

namespace linkdemo {

// Installs the handler for the three signals.
void catchStopSignals();

// The first of them that came, or 0.
int stopSignal();

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stopSignalName(int signal);

}  // namespace linkdemo
