// --verify: each ROM played before and after the patch in MAME, one MAME
// process per core, its line printed in the order of the files, the report
// page and the summary at the end.
#pragma once

#include <filesystem>
#include <vector>

#include "cli/settings.h"
#include "cli/terminal.h"

namespace joyvert::cli {

struct VerifyTarget {
    std::filesystem::path path;
    bool duplicate = false;  // another path of this run already named this file
    std::filesystem::path walkRoot;  // the folder given, when a walk found it: lines name the file below it
};

// Returns the exit status: 1 when any ROM differs or any line is an error
// (folderError: a folder could not be searched), 2 when MAME is missing.
int RunVerify(const CliSettings& settings, const std::vector<VerifyTarget>& targets, bool folderError,
              Progress& progress);

}  // namespace joyvert::cli
