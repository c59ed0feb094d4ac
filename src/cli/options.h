// The command line: its options, their help texts and what they set.
#pragma once

#include "cli/settings.h"

namespace joyvert::cli {

// Reads the command line into settings. Returns -1 when the run should go
// on, else the exit status to end with at once (--help, --version, a mistake,
// each already told to the user).
int ParseCommandLine(int argc, char** argv, CliSettings& settings);

}  // namespace joyvert::cli
