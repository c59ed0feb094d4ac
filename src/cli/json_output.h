// --json: one object per file on stdout, one line each.
#pragma once

#include <string>

#include "jobs/fs/backup_state.h"
#include "jobs/patch_file.h"

namespace joyvert::cli {

std::string JsonLine(const joyvert::FileReport& report, const std::string& line, bool dryRun);
std::string RestoreJsonLine(const joyvert::RestoreReport& report, const std::string& line, bool dryRun);

}  // namespace joyvert::cli
