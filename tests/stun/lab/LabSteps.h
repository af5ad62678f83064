// The steps of a lab's build, and of the checks that tell whether a lab can
// run here: each command, each program started (with its wait until it is
// ready). A program that ends on a signal (pellix_demo) gives the lab its
// stop check: once it says true no step starts, the step in progress ends
// and the build fails without a word; what was made is removed as always,
// and removing never asks it. A test hears of each step as it starts.
//
// The lab's commands run in a process group of their own, their input
// /dev/null: a terminal's Ctrl-C reaches the program that runs the lab, not
// them. A check killed by it would read as "not installed", a killed
// `ip netns del` would leave its namespace. The programs a lab starts stay
// in the caller's group (SimPlatform.h): Ctrl-C ends them with it.
#pragma once

#include <string>

namespace stuntest {

enum class LabStepKind { make, remove };

// Whether the program was asked to stop; nullptr (the default): never.
// What a check returns once it was asked (the caller says nothing then).
using LabStopCheck = bool (*)();
constexpr const char* kLabStopReason = "asked to stop";
void setLabStopCheck(LabStopCheck check);
bool labStopAsked();

// Told of each step once it started (a command's process runs by then);
// nullptr (the default): nobody.
using LabStepWatcher = void (*)(LabStepKind kind, const std::string& step);
void setLabStepWatcher(LabStepWatcher watcher);
void tellLabStep(LabStepKind kind, const std::string& step);

// A command of the build through sh: true when it exited 0. Not started
// once a stop was asked; ended (its process group: SIGTERM, then SIGKILL)
// when one is asked while it runs.
bool runLabStep(const std::string& command);
// The same step's wait status (-1: not run).
int labStepStatus(const std::string& command);
// A command that removes what a lab made (or checks it): run to its end
// whatever was asked.
bool runLabRemoval(const std::string& command);

}  // namespace stuntest
