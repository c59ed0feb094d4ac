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
    bool force = false;        // restore even over a file that is no patched form of its .bak
    bool json = false;
    bool quiet = false;
    bool inspect = false;      // print each ROM's controller report, write nothing
    bool bothPlayers = false;  // swap plus the rewrites that keep both players
    // --verify: each ROM played before and after the patch in MAME; writes
    // nothing unless applyVerified, and then only what is proven.
    bool verify = false;
    bool applyVerified = false;
    int frames = 1800;
    int budgetSeconds = 0;     // per image in MAME; 0: grows with frames
    std::string mame;          // --mame PATH
    std::string reportDir;     // --report DIR
    std::vector<std::string> paths;
};

}  // namespace joyvert::cli
