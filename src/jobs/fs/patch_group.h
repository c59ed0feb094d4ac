// Files patched in groups. Each file's new image is written and started on its
// way to the disk at once; a group's files are put in place together, once all
// their data is there. A batch thus waits for the disk once per group instead
// of once per file, and that wait runs in the background while the next group
// is read and patched. Every file is still whole under its name at every
// moment, its old bytes or its new ones. Reports come after the commit, in the
// order the files were given, so no report speaks of a file that a power cut
// could still give back its old bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/patch_file.h"
#include "jobs/fs/safe_io.h"

namespace joyvert {

// Staged files per group, and staged bytes: enough that the wait for the
// disk is shared, few enough that a crash undoes little work.
inline constexpr std::size_t kGroupFiles = 32;
inline constexpr std::uint64_t kGroupBytes = std::uint64_t{128} << 20;

// kGroupFiles, or fewer where the process may hold few files open (each staged
// file holds up to five). A group also commits early whenever the descriptors
// left (past the walks' folders) would not hold one more staged file.
std::size_t DefaultGroupFiles();

class PatchGroup {
public:
    using Done = std::function<void(FileReport&)>;

    explicit PatchGroup(const JobOptions& options, std::size_t maxFiles = DefaultGroupFiles(),
                        std::uint64_t maxBytes = kGroupBytes);
    // Whatever is still staged is dropped: those files keep their old bytes.
    ~PatchGroup();
    PatchGroup(const PatchGroup&) = delete;
    PatchGroup& operator=(const PatchGroup&) = delete;

    // Patches the file; done gets its report once the file's group is
    // committed (at once when nothing is held before it). A full group's data
    // is waited for in the background; the group is put in place when that
    // is done and this object is next called, at the latest when the next
    // group is full.
    void Patch(const std::filesystem::path& path, const FolderEntry* entry, Done done);
    // Called at once with the report of a file that failed before anything
    // was staged, long before its turn to be handed over: a run can tell
    // from it that the device failed and stop trying further files.
    void OnFailedAtOnce(std::function<void(const FileReport&)> hook) { failedAtOnce_ = std::move(hook); }
    // A report made elsewhere, handed to done in its turn.
    void Add(FileReport report, Done done);
    // Puts every staged file in place and hands every report held over, in
    // order: first all staged data and the folders of new linked backups
    // (where new images are nameless) are flushed, all at once, then the
    // files are renamed (each after the check that it is unchanged), then
    // their folders are flushed.
    void Commit();
    // Whether the file read as file has its new image staged and not yet in
    // place: patched again now, it would be read as it was.
    bool Stages(const FileIdentity& file) const;
    // Whether a report is still held back.
    bool Holding() const { return !items_.empty() || !syncing_.empty() || !placed_.empty(); }

private:
    struct Item {
        FileReport report;
        std::unique_ptr<SourceFile> staged;
        Done done;
        bool synced = false;    // its data is on the disk (SyncStaged)
        std::string syncError;  // why not
    };
    // Hands the held group over once its data is on the disk (waiting for it
    // with wait), then, if nothing is staged, the reports held after it.
    void Poll(bool wait);
    // The full group goes to the background for its wait.
    void Rotate();
    // What is staged goes in place now; the reports wait in placed_.
    void PlaceNow();
    // Flushes the folders of the files in placed_ and hands their reports over.
    void ReportPlaced();
    // Whether the descriptors left allow one more file to be staged beside
    // those held and the walks' folders.
    bool RoomForOneMore() const;
    static void SyncAll(std::vector<Item>& items);
    // Renames the staged files (see Commit); how many it tried.
    static std::size_t Place(std::vector<Item>& items);
    // Place, the folders' flush, then the reports.
    static void Put(std::vector<Item>& items);

    JobOptions options_;
    std::size_t maxFiles_;
    std::uint64_t maxBytes_;
    std::vector<Item> items_;    // the group being staged
    std::size_t stagedFiles_ = 0;
    std::uint64_t stagedBytes_ = 0;
    std::vector<Item> placed_;   // in place already (named new images), waiting for their folders' flush
    std::size_t placedFiles_ = 0;
    std::vector<Item> syncing_;  // the group before, its data waited for by syncer_
    std::size_t syncingFiles_ = 0;  // staged files in it
    std::thread syncer_;
    std::atomic<bool> syncDone_{false};
    std::function<void(const FileReport&)> failedAtOnce_;
};

}  // namespace joyvert
