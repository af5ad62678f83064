// Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), SIGTERM and SIGHUP while pellix_demo
// runs. The handler only notes the first; the demo ends the step it is in
// (a fetch included), lets the round's layout go (its namespaces, programs
// and files) and exits 128 + that signal. SIGQUIT leaves no core of the
// demo: it is one more way to stop, its layout removed like the others'.
// A signal that comes while the layout is removed changes nothing: each
// removal runs to its end (lab/LabSteps.h), and the demo says the layout is
// removed only once nothing of it is left.
// A terminal's Ctrl-C reaches the programs the demo started as well (they
// share its process group). The layout's and the start-up checks' commands
// run in a process group of their own (tests/stun/lab/LabSteps.h): the demo
// gives the lab its stop check, so the command in progress is ended by the
// demo whichever of the four came and whoever sent it, no further step is
// made, and a check or a removal is never cut short by the terminal.
#pragma once

namespace linkdemo {

// Installs the handler for the four signals.
void catchStopSignals();

// The first of them that came, or 0.
int stopSignal();

// "SIGINT", "SIGTERM", "SIGHUP" or "SIGQUIT".
const char* stopSignalName(int signal);

}  // namespace linkdemo
