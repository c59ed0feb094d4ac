// The single-file job: read one file, patch it in memory, keep a backup and
// replace the file safely, and say what happened in one report line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gencart/gencart.h"
#include "jobs/controller_report.h"
#include "jobs/fs/safe_io.h"

namespace joyvert {

struct JobOptions {
    gencart::PatchOptions patch;
    bool backup = false;
    // Read and patch in memory and report as if written, but write nothing.
    bool dryRun = false;
    // Leave a file alone when it already is what patching its .bak under any
    // set of the options gives: the swap is its own inverse, so patching it
    // again would undo the first run, whatever options either run had.
    bool skipIfPatched = false;
    // Read the 68000 code for the controller report (a ROM's only).
    bool analyze = false;
    // With the swap: also make the rewrites that keep both players.
    bool keepBothPlayers = false;
    // An empty file is a skip with its own reason (the command line: one empty
    // file on a card must not fail a whole run); the window calls it unreadable.
    bool skipEmpty = false;
    // Write only over these bytes and only these: the file as it must still
    // be on disk when it is read, and the plain image its patch must make.
    // Anything else is left as it is (Outcome::Skip, notAsExpected): what was
    // checked (a proof in MAME) is what gets written. Null: no such check.
    const std::vector<std::uint8_t>* onlyIfFileIs = nullptr;
    const std::vector<std::uint8_t>* onlyIfImageBecomes = nullptr;
};

enum class Outcome {
    ReadError,    // "[ERROR] Could not read: "
    Skip,         // "[SKIP] name - reason"
    NoChange,     // "[NOCHANGE] ..."
    BackupError,  // "[ERROR] Could not back up: " (file left as it was)
    WriteError,   // "[ERROR] Could not write: " (file left as it was)
    Ok,           // "[OK] ..."
    AlreadyPatched,  // "[SKIP] name - already patched ..." (only with skipIfPatched)
    Changed,      // "[ERROR] Changed while being patched: " (another program wrote to the
                  // file or put something else under its name; everything left as it was)
};

// How the file's bytes are laid out on disk.
enum class ImageFormat {
    Plain,
    Interleaved,  // copier (.smd) layout: 512-byte header, 16 KiB interleaved blocks
};

// What an earlier run did to a file, told from the bytes of the file and its
// backup (see MatchBackup).
struct EarlierPatch {
    bool portsSwapped = false;   // port references swapped
    bool checksumFixed = false;  // the header checksum repaired (it differs from the backup's)
    bool bothPlayers = false;    // the code rewritten to keep both players
};

struct FileReport {
    std::filesystem::path path;
    Outcome outcome = Outcome::ReadError;
    ImageFormat format = ImageFormat::Plain;
    gencart::PatchResult result;  // meaningful once the engine ran
    std::string skipReason;       // UTF-8; the engine's message or the job's own reason
    bool backupMade = false;
    std::string systemError;      // UTF-8 detail of a failed read, backup or write, for diagnostics
    std::string notice;           // UTF-8: what the user should know beside the line (a backup made again)
    ControllerReport controller;  // when JobOptions::analyze and the file is a ROM
    EarlierPatch earlier;         // with Outcome::AlreadyPatched: what made the file
    FileIdentity readIdentity;    // the file that was opened, once it was
    FileIdentity newIdentity;     // the file now in place, after Ok with something written
    bool notAsExpected = false;   // a Skip: the file or its patch was not what JobOptions::onlyIf... named
};

// Files this large or larger are refused before they are read.
inline constexpr std::uintmax_t kMaxFileSize = std::uintmax_t{1} << 31;
inline constexpr char kTooLargeText[] =
    "File is 2 GiB or larger, far beyond any Genesis/Mega Drive ROM - skipped.";
inline constexpr char kNotRegularText[] = "Not a regular file - skipped.";
inline constexpr char kEmptyText[] = "File is empty (0 bytes) - skipped.";
inline constexpr char kChangedSinceCheckedText[] = "changed since it was verified - left as it is.";
inline constexpr char kPatchNotCheckedText[] = "its patch is not the image that was verified - left as it is.";
// "already patched (ports swapped, checksum fixed, both players) - skipped.":
// the skip reason of a file that is its .bak patched as earlier says.
std::string AlreadyPatchedText(const EarlierPatch& earlier);
// What an earlier run did, as words: "ports swapped, checksum fixed".
std::string EarlierPatchWords(const EarlierPatch& earlier);

// Patches the file at path. A link to a file is resolved once, when the file
// is opened; the file written is the file read, and it is replaced only if its
// name still leads to it, unchanged (Outcome::Changed otherwise).
FileReport PatchFile(const std::filesystem::path& path, const JobOptions& options);
// The same for a file a walk found (path is then what the user sees).
FileReport PatchFile(const std::filesystem::path& path, const FolderEntry* entry, const JobOptions& options);

// The same, except that a file to be rewritten is not put in place: its new
// image is staged (SourceFile::Stage) and the file handed over in staged, for
// the caller to commit, and the report says Ok until the commit says
// otherwise. staged stays empty for every other outcome.
FileReport PatchFileStaged(const std::filesystem::path& path, const FolderEntry* entry, const JobOptions& options,
                           std::unique_ptr<SourceFile>& staged);

// The engine's pass over a plain image (a copier image once taken out of its
// layout), as the job makes it: with options.keepBothPlayers the rewrites that
// keep both players go in first, so the checksum repair counts them too, and
// count as a change. controller, when given, gets the ROM's controller report.
gencart::PatchResult PatchPlainImage(std::vector<std::uint8_t>& image, const JobOptions& options,
                                     ControllerReport* controller);

// Whether a line is cut where the window's buffers end (255 units for the
// no-change line, 511 for the ok line) or kept whole.
enum class LineCut { Window, None };

// The report line of a file, as the window logs it (cut at the window's buffer
// sizes) and, the same text, as UTF-8.
std::wstring ReportLine(const FileReport& report);
// The same line with the name given in the form it is to be shown.
std::wstring ReportLine(const FileReport& report, const std::wstring& name, LineCut cut = LineCut::Window);
std::string ReportLineUtf8(const FileReport& report);

// Outcome tag used by summaries and machine-readable output ("ok", "skip", ...).
const char* OutcomeName(Outcome outcome);

}  // namespace joyvert
