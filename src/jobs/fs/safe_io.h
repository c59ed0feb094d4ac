// Durable, all-or-nothing file writes. A file is either left as it was or
// holds its new content in full, whatever happens (full disk, a crash, a
// power cut); no temporary file outlives a failure.
//
// The file written is the file read: a file is opened once (SourceFile), read
// through that handle, and replaced only if its name still leads to that same
// file, unchanged in size and time. Nothing is looked up by name again at
// write time, so a link slipped in between the read and the write is replaced
// as an entry, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace joyvert {

// Which file on its volume (device and inode; on Windows volume serial and
// file index), whatever names it has.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator<(const FileIdentity& a, const FileIdentity& b) {
        return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
    }
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.volume == b.volume && a.index == b.index;
    }
};

// Where a walk found a file: the folder it listed, still open, and the name
// in it. Lets a file be opened at any depth, past the system's path limit.
struct FolderEntry {
#ifndef _WIN32
    int folderFd = -1;  // borrowed: the walk keeps it open while the file is handled
#endif
    std::filesystem::path name;  // the entry's name in that folder
};

enum class ReplaceResult {
    Replaced,
    Changed,  // the name no longer leads to the file read, or it changed: left alone
    Failed,   // could not be written: left as it was
};

// Why a file is not rewritten while another program has it open for writing.
inline constexpr char kInUseText[] = "the file is in use by another program (open for writing)";

enum class BackupResult {
    Made,
    Kept,    // a regular file of that name, an earlier backup, is left as it is
    Failed,  // could not be made, or something else (a folder, a link) bears the name
};

struct StagedImage;  // a new image written beside its file, not yet in place

// One file opened for patching. A link to a file is resolved here, once; the
// folder of the real file stays open, and the file itself, so that the
// replace works through the folder's handle and a backup can come from the
// very file that was read.
class SourceFile {
public:
    SourceFile();
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Opens path (or, with entry, the name in a walked folder; path is then
    // only what the user sees). Fails with the reason when it cannot be opened
    // or is not a regular file (notRegular is then set).
    bool Open(const std::filesystem::path& path, const FolderEntry* entry, bool& notRegular, std::string& error);

    // Reads size bytes at offset; fails on a short read.
    bool ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size, std::string& error);
    // Whether the file ends where it ended when opened: no byte past that size.
    bool EndsAtOpenedSize(std::string& error);

    std::uint64_t Size() const { return size_; }
    const FileIdentity& Identity() const { return identity_; }

    // Whether the name still leads to this file and it has neither grown nor
    // been written to since it was opened (nor, while writers are held off,
    // opened for writing by another program). why says what changed.
    bool Unchanged(std::string& why) const;

    // Called once the file is read and about to be rewritten: finds whether
    // it may be opened for writing (the answer is kept for Stage), then, on
    // Linux, takes a read lease on it, which the system grants only while no
    // other program has the file open for writing, and which makes a program
    // that opens it for writing later wait until this object goes (after the
    // rename) or tells Unchanged that one tried. False, with kInUseText, when
    // another program holds it open for writing: the file must be left alone.
    // Where no lease can be had (a file of another owner without CAP_LEASE, a
    // file system without leases) it goes on without one; Windows' own
    // sharing rules refuse a file open elsewhere at the rename.
    bool HoldOffWriters(std::string& error);
    // Whether HoldOffWriters holds a lease.
    bool WritersHeldOff() const { return leased_; }

    // Gives the very file opened a further name, keptName beside the name
    // given, never replacing anything there: the file itself under a second
    // name where Backup would link it, else a copy with its owner, mode and
    // time. On the disk (data and name) before it returns true. Refused (false,
    // exists set) when the name is taken.
    bool KeepUnder(const std::filesystem::path& keptName, bool& exists, std::string& error);

    // Makes name.bak beside the name given (a link's own name, as the user
    // sees it) from the very file opened. Where the backup goes in the file's
    // own folder, the file has no other name and the file system has hard
    // links, that file itself becomes the backup under a second name (the
    // patched image is a new file renamed over the first name, so the old
    // one keeps its bytes): nothing is copied. Otherwise it is a copy with
    // the original's owner, group, mode and modification time as far as this
    // process may set them. Either way no existing entry is ever replaced.
    // A backup that is the file itself reaches the disk with the folder's
    // flush after the rename in the same folder (Replace), or before it
    // (FlushBackupFolder); its bytes are flushed before the rename either way.
    //
    // Where the folder has no hard links and no no-replace rename (FAT and
    // exFAT cards), the copy is created under its final name in a way that
    // never replaces an entry, written and flushed there. A crash during that
    // leaves a piece of the file under the backup's name; a later run knows
    // it from its bytes (IncompleteCopyCheck), removes it and makes the backup
    // again (Notice says so), unless another run is writing it. A name that
    // cannot take ".bak" (too long) fails with a reason that says so.
    BackupResult Backup(std::string& error);
    // What the job should tell the user beside the file's line (an
    // incomplete backup made again); empty otherwise.
    const std::string& Notice() const { return notice_; }

    // Reads name.bak beside the name given, when a regular file of exactly
    // this file's size bears that name (a link there is not followed); false
    // otherwise. Works from the open folder, at any depth.
    bool ReadBackup(std::vector<std::uint8_t>& bytes) const;

    // Replaces the file's content with data in one atomic step, keeping its
    // permissions, owner and group (owner only as root). Checks Unchanged just
    // before the replace. On Replaced, newIdentity is the file now in place.
    ReplaceResult Replace(const std::uint8_t* data, std::size_t size, FileIdentity& newIdentity,
                          std::string& error);

    // Replace in steps, so that a batch can write many new images, wait for
    // all their data to reach the disk at once and only then rename them into
    // place. Stage writes the new image beside the file (nameless where the
    // system allows) and starts its way to the disk without waiting. SyncStaged
    // waits until it is there. CommitStaged does the rest of Replace: the check
    // and the rename. A file whose image is staged and never committed keeps
    // its old bytes, and the image is dropped with this object.
    ReplaceResult Stage(const std::uint8_t* data, std::size_t size, std::string& error);
    bool SyncStaged(std::string& error);
    // SyncStaged's waits one at a time, so that a batch can issue a group's
    // flushes from several threads at once (flushes issued together share the
    // disk's commits; one after the other, each waits for its own): part 0
    // the new image, part 1 the file read where it is kept as the backup and
    // its bytes may not be on the disk yet. The parts of one file may run at
    // the same time; each at most once at a time. SyncStaged then waits for
    // what has not succeeded yet.
    static constexpr int kStagedParts = 2;
    bool SyncStagedPart(int part, std::string& error);
    ReplaceResult CommitStaged(FileIdentity& newIdentity, std::string& error);
    // Whether the staged image already has a (temporary) name in the folder,
    // where the file system has no nameless files: a crash leaves it behind.
    bool StagedHasName() const;
    // The folder where Backup gave the file its second name, or where it
    // copied it under its final name, which must be flushed before the file
    // is replaced so that the backup is on the disk first; false when there
    // is none (a copy published from aside flushes its own folder), and for a
    // second name when the new image is published under a name of its own
    // (its rename flushes the same folder). FlushBackupFolder flushes it; it
    // may run on another thread than the one that made the backup.
    bool BackupFolder(FileIdentity& folder) const;
    bool FlushBackupFolder(std::string& error);
    // Tells the file that its backup's folder was flushed (by the group, with
    // this file's or another's FlushBackupFolder), so that CommitStaged does
    // not flush it again.
    void NoteBackupFolderFlushed();
    // Whether SyncStaged failed on the backup copied under its final name
    // (the file is then not replaced: its backup could not be made).
    bool BackupUnsynced() const;

#ifdef _WIN32
    void* handle = nullptr;            // the file, open for reading (INVALID_HANDLE_VALUE when unset)
    std::filesystem::path realPath;    // where it is, links resolved
    std::filesystem::path givenPath;   // the name given, beside which the backup goes
#else
    int folderFd = -1;                 // the real file's folder
    int fd = -1;                       // the file
    std::string leaf;                  // its name in that folder
    int givenFolderFd = -1;            // the folder of the name given (a link's own folder), where
    std::string givenLeaf;             // the backup goes, beside that name
#endif

private:
#ifdef _WIN32
    BackupResult LinkOrCopy(const std::filesystem::path& dest, bool& linked, std::string& error);
#else
    enum class LinkResult { Linked, Refused, Unsupported };
    LinkResult LinkAsBackup(const std::string& dest, std::string& error);
    BackupResult LinkOrCopy(const std::string& dest, bool& linked, std::string& error);
    enum class EarlierBackup { Kept, Remake, Failed };
    EarlierBackup CheckEarlierBackup(const std::string& dest, std::string& error);
    bool CopyUnderFinalName(const std::string& dest, std::string& error);
    void RemoveOwnCopy(int copy, const std::string& dest);
#endif
    std::uint64_t size_ = 0;
    std::int64_t modifiedNs_ = 0;
    FileIdentity identity_;
    std::uint32_t owner_ = 0, group_ = 0, mode_ = 0;
    std::uint64_t links_ = 1;  // names the file had when opened
    bool leased_ = false;      // HoldOffWriters holds a read lease on fd
    bool probed_ = false;      // whether the file may be written was found out...
    int probeErrno_ = 0;       // ...and how (0: it may)
    FileIdentity folderId_;       // the real file's folder
    FileIdentity givenFolderId_;  // the folder of the name given, where the backup goes
    std::string notice_;
    bool backupLinked_ = false;  // the backup is this file under a second name, not a copy
    bool backupCopied_ = false;  // copied under its final name, to be flushed before the replace
    bool backupFolderFlushed_ = false;
    bool backupUnsynced_ = false;
    bool replaced_ = false;      // the new image bears the file's name
    bool settled_ = false;       // unchanged since the system started: its bytes are on the disk
    int backupCopy_ = -1;        // that copy, open and locked until its data is flushed
    std::unique_ptr<StagedImage> staged_;
};

// A batch may put off the flush of each folder after a file in it was
// replaced, and pay one flush per folder and group of files instead of one
// per file. Each file is still whole under its name at every moment (its new
// image is flushed before the rename), and a backup is on the disk before its
// file is replaced; what a power cut can take is only the renames of the
// files replaced since the last flush, which then hold their old bytes.
// Flushes happen at the latest every kFolderFlushGroup replaces, at
// FlushFolders and when deferral is turned off.
inline constexpr std::size_t kFolderFlushGroup = 32;
void DeferFolderFlushes(bool on);
void FlushFolders();

// A replaced file left without a name (no backup is its second name) frees
// its blocks at its last close, which a thread of its own makes later, while
// the next files are read; not while an object of this class lives (a
// group's flushes are under way), so that no flush waits on that freeing.
class FlushesUnderWay {
public:
    FlushesUnderWay();
    ~FlushesUnderWay();
    FlushesUnderWay(const FlushesUnderWay&) = delete;
    FlushesUnderWay& operator=(const FlushesUnderWay&) = delete;
};
// While one lives, those closes go on all the same: its thread waits for
// every flush at once (a batch's last group), and they would otherwise all
// come after the last flush, one after the other, with nothing left to do
// meanwhile.
class LateClosesGoOn {
public:
    LateClosesGoOn();
    ~LateClosesGoOn();
    LateClosesGoOn(const LateClosesGoOn&) = delete;
    LateClosesGoOn& operator=(const LateClosesGoOn&) = delete;
};
// Descriptors held by the closes put off, and those closes made now, on the
// calling thread (where descriptors run short).
std::size_t LateClosesWaiting();
void CloseLateNow();

#ifndef _WIN32
// Gives the process's table of descriptors room for all a batch may hold. The
// table grows as descriptors need it, and one that grows while threads share
// it first waits until every processor has passed a quiescent point (5 to 20
// ms here, on the thread that opens the file); grown before the first thread
// starts, it costs nothing.
void GrowDescriptorTable();

// Reads size bytes at offset, however many calls that takes; fails on an
// error or when the file ends first.
bool ReadFully(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t size, std::string& error);
#endif

// The identity of the file a path leads to (links followed); false when it
// cannot be known.
bool IdentityOf(const std::filesystem::path& path, const FolderEntry* entry, FileIdentity& identity);

}  // namespace joyvert
