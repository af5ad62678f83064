// What the demo's signal test sees of the lab's steps (tests/demo), from the
// environment:
//   PELLIX_DEMO_STEPS=FILE        each step of the start-up checks, of the
//                                 layouts and of their removal is appended
//                                 to FILE as it starts: "make COMMAND" or
//                                 "remove COMMAND" (stuntest::LabStepKind)
//   PELLIX_DEMO_SIGNAL_AT="SIG TEXT"
//                                 once, as the first step whose line holds
//                                 TEXT has started, SIG (INT, QUIT, TERM or
//                                 HUP) is sent: INT and QUIT to the demo's
//                                 process group, as a terminal's Ctrl-C and
//                                 Ctrl-\ (the step's own process gets it too
//                                 when it is in that group); TERM and HUP to
//                                 the demo alone, as kill(1) sends them
//   PELLIX_DEMO_SIGNAL_AT="SIG fetched N"
//                                 the same, once a round's fetch has written
//                                 N bytes (told every 100 ms while it runs)
// Neither set: nothing is traced.
#pragma once

#include <cstdint>

namespace linkdemo {

void traceLabSteps();

// A fetch of the round has written `bytes` so far.
void traceFetched(uint64_t bytes);

}  // namespace linkdemo
