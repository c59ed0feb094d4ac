#include "jobs/verify_rom.h"

#include <utility>

#include "jobs/fs/backup_state.h"
#include "jobs/fs/safe_io.h"
#include "jobs/smd.h"

namespace fs = std::filesystem;

namespace joyvert {
namespace {

// The bytes a file holds on disk once patched with options, read as the job
// reads a file (a plain ROM, else an interleaved copier image). False when the
// bytes are no ROM.
bool PatchedFileBytes(std::vector<std::uint8_t>& bytes, const JobOptions& options) {
    if (gencart::LooksLikeRom(bytes.data(), bytes.size(), bytes.size()))
        return PatchPlainImage(bytes, options, nullptr).looksLikeRom;
    if (!LooksInterleaved(bytes.data(), bytes.size(), bytes.size())) return false;
    SmdHeader header{};
    if (!Deinterleave(bytes, header)) return false;
    const bool rom = PatchPlainImage(bytes, options, nullptr).looksLikeRom;
    Interleave(bytes, header);
    return rom;
}

// Whether the file is Joyvert's own work on its backup, under any options.
bool IsPatchedFormOf(std::vector<std::uint8_t> backup, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> file = bytes;
    EarlierPatch earlier;
    return MatchBackup(std::move(backup), file, earlier) == BackupMatch::Patched;
}

VerifyReport Done(VerifyReport report, VerifyOutcome outcome, std::string reason = std::string()) {
    report.outcome = outcome;
    report.reason = std::move(reason);
    return report;
}

// The plain image of a file's bytes (a copier image taken out of its
// layout); false when the bytes are no ROM.
bool PlainImage(std::vector<std::uint8_t>& bytes) {
    if (gencart::LooksLikeRom(bytes.data(), bytes.size(), bytes.size())) return true;
    if (!LooksInterleaved(bytes.data(), bytes.size(), bytes.size())) return false;
    SmdHeader header{};
    return Deinterleave(bytes, header);
}

bool ReadAll(SourceFile& file, std::vector<std::uint8_t>& bytes, std::string& error) {
    const std::uint64_t size = file.Size();
    if (size == 0) {
        error = "file is empty";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    return file.ReadAt(0, bytes.data(), bytes.size(), error) && file.EndsAtOpenedSize(error);
}

}  // namespace

VerifyReport VerifyFile(const fs::path& path, const VerifyOptions& options) {
    VerifyReport report;
    report.path = path;
    SourceFile file;
    bool notRegular = false;
    std::string error;
    if (!file.Open(path, nullptr, notRegular, error))
        return notRegular ? Done(report, VerifyOutcome::Skip, kNotRegularText) : Done(report, VerifyOutcome::ReadError, error);
    if (file.Size() >= kMaxFileSize) return Done(report, VerifyOutcome::Skip, kTooLargeText);
    std::vector<std::uint8_t> bytes;
    if (!ReadAll(file, bytes, error)) return Done(report, VerifyOutcome::ReadError, error);

    std::vector<std::uint8_t> original, patched;
    std::vector<std::uint8_t> backup;
    // What --apply-verified may write over: these bytes, as they are on disk.
    std::vector<std::uint8_t> proven;
    if (file.ReadBackup(backup) && IsPatchedFormOf(backup, bytes)) {
        // Joyvert's own patched form of its .bak: that is the original.
        report.alreadyPatched = true;
        original = std::move(backup);
        patched = bytes;
    } else {
        original = bytes;
        if (options.apply) proven = bytes;
        patched = std::move(bytes);
        if (!PatchedFileBytes(patched, options.job)) return Done(report, VerifyOutcome::Skip, gencart::kRejectionText);
        if (patched == original) return Done(report, VerifyOutcome::NoChange);
    }
    if (!PlainImage(original) || !PlainImage(patched)) return Done(report, VerifyOutcome::Skip, gencart::kRejectionText);

    report.rom = verify::ProveSwap(original, patched, options.settings, options.pictures);
    if (!report.rom.ok) return Done(report, VerifyOutcome::RunError, report.rom.error);
    switch (report.rom.proof.verdict) {
        case verify::Verdict::Verified: report.outcome = VerifyOutcome::Verified; break;
        case verify::Verdict::Differs: report.outcome = VerifyOutcome::Differs; break;
        case verify::Verdict::Unsure: report.outcome = VerifyOutcome::Unsure; break;
    }
    if (options.apply && report.outcome == VerifyOutcome::Verified && !report.alreadyPatched) {
        // Between the proof and this write the file may have changed: only
        // the very bytes played in MAME are replaced, only by the image proven.
        JobOptions job = options.job;
        job.dryRun = false;
        job.skipIfPatched = true;
        job.onlyIfFileIs = &proven;
        job.onlyIfImageBecomes = &patched;
        report.applyTried = true;
        report.applied = PatchFile(path, job);
    }
    return report;
}

std::string VerifyLineUtf8(const VerifyReport& report, const std::string& name) {
    switch (report.outcome) {
        case VerifyOutcome::ReadError: return "[ERROR] Could not read: " + name;
        case VerifyOutcome::Skip: return "[SKIP] " + name + " - " + report.reason;
        case VerifyOutcome::NoChange: return "[NOCHANGE] " + name + " - nothing to patch, nothing to verify";
        case VerifyOutcome::RunError: return "[ERROR] Could not run in MAME: " + name + " - " + report.reason;
        case VerifyOutcome::Verified: return "[VERIFIED] " + name + " - " + report.rom.proof.text;
        case VerifyOutcome::Differs: return "[DIFFERS] " + name + " - " + report.rom.proof.text;
        case VerifyOutcome::Unsure: return "[UNSURE] " + name + " - " + report.rom.proof.text;
    }
    return "[ERROR] " + name;
}

const char* VerifyOutcomeName(VerifyOutcome outcome) {
    switch (outcome) {
        case VerifyOutcome::ReadError: return "read_error";
        case VerifyOutcome::Skip: return "skip";
        case VerifyOutcome::NoChange: return "nochange";
        case VerifyOutcome::RunError: return "run_error";
        case VerifyOutcome::Verified: return "verified";
        case VerifyOutcome::Differs: return "differs";
        case VerifyOutcome::Unsure: return "unsure";
    }
    return "?";
}

}  // namespace joyvert
