#pragma once

namespace velbrook {

// What a test asked of the stand-in, read from the environment once.
struct StandinSettings {
    int rpcInitResult = 0;
    int moduleInitResult = 0;
    int quitAfterMs = -1;  // negative: the module never asks to quit
};

const StandinSettings& standinSettings();

}  // namespace velbrook
