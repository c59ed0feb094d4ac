#include "jobs/fs/patch_group.h"

#include <algorithm>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace joyvert {

std::size_t DefaultGroupFiles() {
#ifdef _WIN32
    return 1;
#else
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kGroupFiles;
    // The walk keeps a folder open per level; leave it plenty. Two groups are
    // in hand at a time, each file with up to five descriptors (a backup
    // copied on a card stays open until its flush).
    const rlim_t spare = limit.rlim_cur > 64 ? limit.rlim_cur - 64 : 0;
    return std::max<std::size_t>(1, std::min<std::size_t>(kGroupFiles, static_cast<std::size_t>(spare / 10)));
#endif
}

PatchGroup::PatchGroup(const JobOptions& options, std::size_t maxFiles, std::uint64_t maxBytes)
    : options_(options), maxFiles_(std::max<std::size_t>(1, maxFiles)), maxBytes_(maxBytes) {}

PatchGroup::~PatchGroup() {
    if (syncer_.joinable()) syncer_.join();
}

void PatchGroup::Patch(const std::filesystem::path& path, const FolderEntry* entry, Done done) {
    Item item;
    item.report = PatchFileStaged(path, entry, options_, item.staged);
    item.done = std::move(done);
    if (failedAtOnce_ && !item.report.systemError.empty() && !item.staged) failedAtOnce_(item.report);
    // A staged image that already bears a name (no nameless files here: FAT,
    // exFAT, FUSE) is left behind by a crash; it is grouped all the same,
    // because on a card each flush waits for the whole device, and a later
    // run removes what a crash left (RemoveLeftover).
    if (item.staged) {
        ++stagedFiles_;
        stagedBytes_ += item.staged->Size();
    }
    items_.push_back(std::move(item));
    if (stagedFiles_ >= maxFiles_ || stagedBytes_ >= maxBytes_) {
        Rotate();
    } else {
        Poll(false);
    }
}

void PatchGroup::Add(FileReport report, Done done) {
    Item item;
    item.report = std::move(report);
    item.done = std::move(done);
    items_.push_back(std::move(item));
    Poll(false);
}

void PatchGroup::Commit() {
    Poll(true);
    ReportPlaced();
    std::vector<Item> items;
    items.swap(items_);
    stagedFiles_ = 0;
    stagedBytes_ = 0;
    SyncAll(items);
    Put(items);
}

void PatchGroup::Poll(bool wait) {
    if (syncer_.joinable() && (wait || syncDone_.load(std::memory_order_acquire))) {
        syncer_.join();
        std::vector<Item> items;
        items.swap(syncing_);
        Put(items);
    }
    if (!syncer_.joinable() && stagedFiles_ == 0 && !items_.empty()) {
        std::vector<Item> items;
        items.swap(items_);
        if (placed_.empty()) {
            Put(items);
        } else {
            for (Item& item : items) placed_.push_back(std::move(item));  // in their turn, after those
        }
    }
}

void PatchGroup::Rotate() {
    Poll(true);
    ReportPlaced();
    syncing_.swap(items_);
    items_.clear();
    stagedFiles_ = 0;
    stagedBytes_ = 0;
    syncDone_.store(false, std::memory_order_relaxed);
    try {
        // Only this thread touches the group until it is joined.
        syncer_ = std::thread([this] {
            SyncAll(syncing_);
            syncDone_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        SyncAll(syncing_);  // no thread to be had: wait here
        std::vector<Item> items;
        items.swap(syncing_);
        Put(items);
    }
}

void PatchGroup::PlaceNow() {
    Poll(true);
    std::vector<Item> items;
    items.swap(items_);
    stagedFiles_ = 0;
    stagedBytes_ = 0;
    SyncAll(items);
    placedFiles_ += Place(items);
    for (Item& item : items) placed_.push_back(std::move(item));
    // Their folders are flushed, and they are reported, once per group.
    if (placedFiles_ >= maxFiles_) ReportPlaced();
}

void PatchGroup::ReportPlaced() {
    if (placed_.empty()) return;
    if (placedFiles_ != 0) FlushFolders();
    std::vector<Item> items;
    items.swap(placed_);
    placedFiles_ = 0;
    for (Item& item : items) {
        if (item.done) item.done(item.report);
    }
}

void PatchGroup::SyncAll(std::vector<Item>& items) {
    for (Item& item : items) {
        if (item.staged) item.synced = item.staged->SyncStaged(item.syncError);
    }
}

std::size_t PatchGroup::Place(std::vector<Item>& items) {
    auto fail = [](Item& item, Outcome outcome, std::string error) {
        item.report.outcome = outcome;
        item.report.systemError = std::move(error);
        item.staged.reset();
    };
    for (Item& item : items) {
        if (item.staged && !item.synced)
            fail(item, item.staged->BackupUnsynced() ? Outcome::BackupError : Outcome::WriteError, item.syncError);
    }
    // Backups that are the files themselves under a second name reach the
    // disk before any rename. Not where the new image bears a name from the
    // start: that flush would keep its name too, for a crash to leave behind;
    // there the backup's name and the rename, in one folder, reach the disk
    // with the same flush of it, as the window does.
    std::vector<FileIdentity> flushed;
    for (Item& item : items) {
        if (item.staged && (!item.staged->StagedHasName() || item.staged->BackupCopied()))
            item.staged->FlushBackupFolder(flushed);
    }
    std::size_t placed = 0;
    std::string error;
    for (Item& item : items) {
        if (!item.staged) continue;
        ++placed;
        switch (item.staged->CommitStaged(item.report.newIdentity, error)) {
            case ReplaceResult::Replaced: item.staged.reset(); break;
            case ReplaceResult::Changed: fail(item, Outcome::Changed, error); break;
            case ReplaceResult::Failed: fail(item, Outcome::WriteError, error); break;
        }
    }
    return placed;
}

void PatchGroup::Put(std::vector<Item>& items) {
    // Only once the renames are on the disk does a line tell of them.
    if (Place(items) != 0) FlushFolders();
    for (Item& item : items) {
        if (item.done) item.done(item.report);
    }
}

}  // namespace joyvert
