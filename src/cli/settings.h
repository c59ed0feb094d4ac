// What one run of joyvert-cli was asked to do, and the names and codes every
// part of the program shares.
#pragma once

#include <string>
#include <vector>

#include "jobs/patch_file.h"

namespace joyvert::cli {

inline constexpr char kProgramName[] = "joyvert-cli";
inline constexpr int kExitOk = 0;
inline constexpr int kExitFileError = 1;
inline constexpr int kExitUsage = 2;

struct CliSettings {
    joyvert::JobOptions job;
    bool restore = false;
    bool json = false;
    bool quiet = false;
    bool inspect = false;      // print each ROM's controller report, write nothing
    bool bothPlayers = false;  // swap plus the rewrites that keep both players
    std::vector<std::string> paths;
};

}  // namespace joyvert::cli
