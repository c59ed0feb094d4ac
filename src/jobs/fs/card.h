// What memory cards (FAT, exFAT, often through FUSE) make the file jobs do
// differently: what a folder's file system supports, learnt once per folder;
// backups a crash cut short, told from their bytes; the run's own temporary
// files left by an earlier run; and when a failing card must stop a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "jobs/fs/safe_io.h"

namespace joyvert {

// What a folder's file system can do, as far as it has been tried. Learnt from
// the first file handled in the folder and kept for the run, so that a card
// without hard links or nameless files is not asked again for every file.
enum class Support : unsigned char { Unknown, Yes, No };
Support HardLinksIn(const FileIdentity& folder);
void NoteHardLinks(const FileIdentity& folder, bool supported);
Support NamelessFilesIn(const FileIdentity& folder);
void NoteNamelessFiles(const FileIdentity& folder, bool supported);

// Where a backup cannot be published in one step (no hard links, no
// no-replace rename), it is written under its final name, created so that it
// replaces nothing; a crash while it is written leaves a piece of the file
// there. Such a piece is the file's first bytes, then nothing or zeros (what
// was never written back): it holds no byte the file does not, and a later
// run makes the backup again, while --restore refuses it. An empty file
// counts too (created, never written to); zeros alone do not (they could be
// anything). A real backup of a patched file differs from it in port bytes
// or its checksum, so it never looks like that. Fed in order with the two
// files' bytes side by side.
class IncompleteCopyCheck {
public:
    // bak and file are the next n bytes of the backup and of the file at the same offset.
    void Feed(const std::uint8_t* bak, const std::uint8_t* file, std::size_t n);
    // With the sizes of both: whether the backup is such a piece (and not the
    // whole file).
    bool Incomplete(std::uint64_t bakSize, std::uint64_t fileSize) const;

private:
    bool head_ = false;   // the first bytes are the file's
    bool zeros_ = false;  // past the common head: every byte since is zero
    bool broken_ = false;
};
bool IsIncompleteCopy(const std::uint8_t* bak, std::size_t bakSize, const std::uint8_t* file, std::size_t fileSize);

inline constexpr char kIncompleteBackupText[] =
    "its .bak is an incomplete copy of it left by an interrupted run - left as it is.";
inline constexpr char kBackupRemadeText[] =
    "its .bak was an incomplete copy left by an interrupted run; it was made again";
inline constexpr char kBackupBeingWrittenText[] = "its .bak is being written by another run";
inline constexpr char kBackupNameTooLongText[] =
    "the name with .bak added is too long for this file system; --no-backup patches it without a backup";

// A file name folded for case, as FAT and exFAT compare names.
std::wstring FoldedName(const std::filesystem::path& name);

// Joyvert's own temporary names: ".joyvert-" then ten of [0-9a-z], then ".tmp".
bool IsOwnTempName(const std::string& name);

#ifndef _WIN32
// Removes the temporary file name in folder if an earlier run left it: only
// one of Joyvert's own names, a regular file, and only when no Joyvert holds
// it (every run holds a lock on each temporary file it writes, from its
// creation until it is renamed or removed; a lock dies with its process).
bool RemoveLeftover(int folder, const char* name);
#else
bool RemoveLeftover(const std::filesystem::path& file);
#endif

// What the stop line says of an error message that means the device itself
// failed (the system's words for EIO, EROFS, ENODEV, ENXIO and their Windows
// kin, alone or at the end of a longer message); empty for any other.
std::string DeviceFailureOf(const std::string& text);

// Watches a run's results for a card that failed: gone (ENODEV, ENXIO),
// broken (EIO) or turned read-only (EROFS), or the same error on several
// files in a row. Once it says stop, the run tries no further file.
class CardWatch {
public:
    // The same error text on this many files in a row stops the run.
    static constexpr std::size_t kSameErrorRun = 4;
    // One file's result: failed is whether it got an error line, text the
    // system's message for it.
    void Note(bool failed, const std::string& text);
    // A failure seen before its file's turn to be reported: stops the run
    // only when it means the device failed.
    void NoteDeviceFailure(const std::string& text) {
        if (cause_.empty()) cause_ = DeviceFailureOf(text);
    }
    bool Stop() const { return !cause_.empty(); }
    // Why, for the stop line ("the card is read-only (Read-only file system)").
    const std::string& Cause() const { return cause_; }

private:
    std::string last_;
    std::size_t run_ = 0;
    std::string cause_;
};


}  // namespace joyvert
