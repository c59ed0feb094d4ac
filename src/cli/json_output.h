// --json: one object per file on stdout, one line each.
#pragma once

#include <string>

#include "jobs/fs/backup_state.h"
#include "jobs/patch_file.h"
#include "jobs/verify_rom.h"

namespace joyvert::cli {

std::string JsonLine(const joyvert::FileReport& report, const std::string& line, bool dryRun);
// --verify: every claim, the frame of the first difference and the I/O
// register counts of every run.
std::string VerifyJsonLine(const joyvert::VerifyReport& report, const std::string& line);
std::string RestoreJsonLine(const joyvert::RestoreReport& report, const std::string& line, bool dryRun);

}  // namespace joyvert::cli
