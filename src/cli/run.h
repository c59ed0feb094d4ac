// One run: every path in turn, each file handed to its job and reported.
#pragma once

#include "cli/settings.h"

namespace joyvert::cli {

// Returns the exit status.
int Run(const CliSettings& settings);

}  // namespace joyvert::cli
