// What a file's .bak says about it: whether the file is already the patched
// form of its backup, and putting the backup back in the file's place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/patch_file.h"

namespace joyvert {

// The backup's name for a file: "name.bak" beside it.
std::filesystem::path BackupPathOf(const std::filesystem::path& file);

// The bytes a file holds on disk once patched with options, read as the job
// reads a file (a plain ROM, else an interleaved copier image). False when the
// bytes are no ROM.
bool PatchedFileBytes(std::vector<std::uint8_t>& bytes, const JobOptions& options);

// True when patching a file's backup (its bytes, backupBytes) with options
// gives exactly fileBytes: the file has been patched already, and patching it
// again would swap the ports back.
bool IsPatchedFormOf(std::vector<std::uint8_t> backupBytes, const std::vector<std::uint8_t>& fileBytes,
                     const JobOptions& options);

enum class RestoreOutcome {
    Restored,  // "[RESTORED] name - ..."
    Skip,      // "[SKIP] name - reason": nothing touched
    Error,     // "[ERROR] Could not restore: name": file and backup as they were
};

struct RestoreReport {
    std::filesystem::path path;
    RestoreOutcome outcome = RestoreOutcome::Error;
    std::string skipReason;   // UTF-8
    std::string systemError;  // UTF-8 detail of a failure, for diagnostics
};

inline constexpr char kNoBackupText[] = "no backup to restore (no .bak beside it) - left as it is.";
inline constexpr char kBackupNotRegularText[] = "its .bak is not a regular file - left as it is.";
inline constexpr char kBackupNotRomText[] =
    "its .bak does not look like a Genesis/Mega Drive ROM - left as it is.";

// Puts file's .bak back in the file's place in one atomic step and only then
// lets the backup go: afterwards, whatever happens, the file holds either
// what it held or the backup's bytes, and the backup is gone only once the
// file holds them durably. A file with no backup, or whose backup is not a
// regular file or not a ROM, is skipped untouched. dryRun checks and reports
// but changes nothing.
// entry, when a walk found the file, opens it at any depth (as for PatchFile).
RestoreReport RestoreFile(const std::filesystem::path& file, const FolderEntry* entry, bool dryRun);
inline RestoreReport RestoreFile(const std::filesystem::path& file, bool dryRun) {
    return RestoreFile(file, nullptr, dryRun);
}

// The report line; shownName, when given, is the file's name as it is to be
// shown (quoted for a terminal), instead of its plain name.
std::string RestoreLineUtf8(const RestoreReport& report, const std::string& shownName = std::string());
const char* RestoreOutcomeName(RestoreOutcome outcome);

}  // namespace joyvert
