// The proof job: a ROM's original and patched bytes played in MAME (see
// verify/verify.h) and, when asked, the file patched only when the proof
// passes.
#pragma once

#include <filesystem>
#include <string>

#include "jobs/patch_file.h"
#include "verify/verify.h"

namespace joyvert {

struct VerifyOptions {
    JobOptions job;            // what patching means here (swap, both players, checksum, backup)
    verify::Settings settings;
    bool apply = false;        // write a file whose proof passes, as the patch job does
    verify::PictureRequest pictures;
};

enum class VerifyOutcome {
    ReadError,  // "[ERROR] Could not read: name"
    Skip,       // "[SKIP] name - reason"
    NoChange,   // "[NOCHANGE] name - nothing to patch, nothing to verify"
    RunError,   // "[ERROR] Could not run in MAME: name - why"
    Verified,   // "[VERIFIED] name - ..."
    Differs,    // "[DIFFERS] name - ..."
    Unsure,     // "[UNSURE] name - ..."
};

struct VerifyReport {
    std::filesystem::path path;
    VerifyOutcome outcome = VerifyOutcome::ReadError;
    std::string reason;           // UTF-8: a skip's reason, a read or run error
    bool alreadyPatched = false;  // the file is its .bak patched: the .bak was the original
    verify::RomProof rom;         // once MAME ran (or the cache answered)
    bool applyTried = false;      // apply asked and the proof passed
    FileReport applied;           // the patch job's report then
};

// Reads path (and its .bak when the file is that backup patched with
// options.job) and proves the patch. Writes only with options.apply, only a
// verified ROM not already patched, and only while the file still holds the
// bytes that were proven (applied.notAsExpected otherwise).
VerifyReport VerifyFile(const std::filesystem::path& path, const VerifyOptions& options);

// The report line, name as it is to be shown.
std::string VerifyLineUtf8(const VerifyReport& report, const std::string& shownName);

const char* VerifyOutcomeName(VerifyOutcome outcome);  // "verified", "differs", ...

}  // namespace joyvert
