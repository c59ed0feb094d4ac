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

// How a file stands to its backup.
enum class BackupMatch {
    Unrelated,  // no set of the options turns the backup into the file
    Identical,  // the file holds the backup's bytes: nothing was patched
    Patched,    // patching the backup under some set of the options gives the file
};

// Whether the file is its backup patched under any set of the options (swap
// on or off, checksum repair on or off, both players kept or not), decided
// from the bytes of both as they are on disk, each read as the job reads a
// file (a plain ROM, else an interleaved copier image with the same copier
// header). With Patched, earlier says what that patch did. backupBytes is
// worked on; fileBytes is de-interleaved and interleaved again in place.
BackupMatch MatchBackup(std::vector<std::uint8_t> backupBytes, std::vector<std::uint8_t>& fileBytes,
                        EarlierPatch& earlier);

enum class RestoreOutcome {
    Restored,  // "[RESTORED] name - ..."
    Skip,      // "[SKIP] name - reason": nothing touched
    Error,     // "[ERROR] Could not restore: name": file and backup as they were
};

struct RestoreReport {
    std::filesystem::path path;
    RestoreOutcome outcome = RestoreOutcome::Error;
    // How the file stood to its backup (Identical also for a backup that is
    // the file itself), and with Patched what the earlier patch did.
    BackupMatch match = BackupMatch::Unrelated;
    bool compared = false;  // whether the file was compared with its backup at all
    EarlierPatch earlier;
    // With force, the name beside the file under which its own bytes were
    // kept before the backup took its place (empty when nothing was kept).
    std::filesystem::path keptAs;
    std::string keptSuffix;  // what keptAs adds to the file's name, UTF-8
    std::string skipReason;   // UTF-8
    std::string systemError;  // UTF-8 detail of a failure, for diagnostics
};

inline constexpr char kNoBackupText[] = "no backup to restore (no .bak beside it) - left as it is.";
inline constexpr char kBackupNotRegularText[] = "its .bak is not a regular file - left as it is.";
inline constexpr char kBackupNotRomText[] =
    "its .bak does not look like a Genesis/Mega Drive ROM - left as it is.";
inline constexpr char kNotPatchedFormText[] =
    "not a patched form of its .bak (the file was changed or replaced since) - left as it is.";
// What is appended to a file's name to keep its bytes when a forced restore
// puts a backup that is not its original in its place ("game.bin.joyvert-replaced",
// then "game.bin.joyvert-replaced-2", and so on: an existing name is never replaced).
inline constexpr char kReplacedSuffix[] = ".joyvert-replaced";

// Puts file's .bak back in the file's place in one atomic step and only then
// lets the backup go: afterwards, whatever happens, the file holds either
// what it held or the backup's bytes, and the backup is gone only once the
// file holds them durably. Only Joyvert's own work is undone: the file must be
// its backup patched under some set of the options, or hold the backup's very
// bytes; any other file is skipped, both files untouched, unless force, which
// first keeps the file's bytes under a new name (kReplacedSuffix) that
// replaces nothing. A file with no backup, or whose backup is not a regular
// file or not a ROM, is skipped untouched. dryRun checks and reports but
// changes nothing. entry, when a walk found the file, opens it at any depth
// (as for PatchFile).
RestoreReport RestoreFile(const std::filesystem::path& file, const FolderEntry* entry, bool dryRun,
                          bool force = false);
inline RestoreReport RestoreFile(const std::filesystem::path& file, bool dryRun) {
    return RestoreFile(file, nullptr, dryRun);
}

// The report line; shownName, when given, is the file's name as it is to be
// shown (quoted for a terminal), instead of its plain name.
std::string RestoreLineUtf8(const RestoreReport& report, const std::string& shownName = std::string());
const char* RestoreOutcomeName(RestoreOutcome outcome);

}  // namespace joyvert
