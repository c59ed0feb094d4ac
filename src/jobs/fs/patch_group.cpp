#include "jobs/fs/patch_group.h"

#include "jobs/fs/rom_walk.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace joyvert {

namespace {

// Threads that wait for a group's flushes at once. A flush issued alone waits
// for a commit of its own on the disk; flushes issued together share them.
constexpr std::size_t kFlushThreads = 16;

}  // namespace

std::size_t DefaultGroupFiles() {
#ifdef _WIN32
    return kGroupFiles;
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

bool PatchGroup::RoomForOneMore() const {
    const std::size_t limit = DescriptorLimit();
    if (limit == SIZE_MAX) return true;
    const std::size_t held = (stagedFiles_ + syncingFiles_ + 1) * kDescriptorsPerStagedFile + LateClosesWaiting();
    return FoldersOpenInWalks() + held + kDescriptorsReserved <= limit;
}

void PatchGroup::Patch(const std::filesystem::path& path, const FolderEntry* entry, Done done) {
    // Where the walk holds most of the descriptors (a deep tree under a low
    // limit), the files held are put in place first, so that this one can be
    // opened: a group is then as small as the descriptors left allow.
    if (!RoomForOneMore()) {
        Commit();
        CloseLateNow();
    }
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

bool PatchGroup::Stages(const FileIdentity& file) const {
    for (const std::vector<Item>* items : {&items_, &syncing_, &placed_}) {
        for (const Item& item : *items) {
            if (item.staged && item.report.readIdentity == file) return true;
        }
    }
    return false;
}

void PatchGroup::Add(FileReport report, Done done) {
    Item item;
    item.report = std::move(report);
    item.done = std::move(done);
    items_.push_back(std::move(item));
    Poll(false);
}

void PatchGroup::Commit() {
    // Nothing is staged meanwhile: the closes put off have only these
    // waits to run beside.
    const LateClosesGoOn goOn;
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
        syncingFiles_ = 0;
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
    // The group before, its data on the disk, goes in place while this one's
    // data is waited for: its renames and its folders' flush share the
    // disk's commits with this group's flushes.
    std::vector<Item> before;
    if (syncer_.joinable()) {
        syncer_.join();
        before.swap(syncing_);
    } else {
        ReportPlaced();  // (nothing is placed while a group is being waited for)
    }
    syncing_.swap(items_);
    items_.clear();
    syncingFiles_ = stagedFiles_;
    stagedFiles_ = 0;
    stagedBytes_ = 0;
    syncDone_.store(false, std::memory_order_relaxed);
    try {
        // Only this thread changes the group until it is joined (Stages only reads).
        syncer_ = std::thread([this] {
            SyncAll(syncing_);
            syncDone_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread to be had: wait here.
        Put(before);
        SyncAll(syncing_);
        std::vector<Item> items;
        items.swap(syncing_);
        syncingFiles_ = 0;
        Put(items);
        return;
    }
    Put(before);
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
    // Every wait the group's renames depend on, issued from several threads
    // at once: each new image, each file kept as its backup (a second name,
    // or a copy made under its final name), and each folder where a backup
    // got its name (flushed once, however many backups it got). A second
    // name's folder is not flushed where new images bear names from the
    // start: that flush would keep their names too, for a crash to leave
    // behind; there the backup's name and the rename, in one folder, reach
    // the disk with the same flush of it after the rename, as the window
    // does (BackupFolder says which).
    struct Task {
        SourceFile* file = nullptr;
        int part = 0;  // of SyncStagedPart; -1: the backup's folder
        bool ok = false;
        std::string error;
    };
    std::vector<Task> tasks;
    std::vector<std::vector<std::size_t>> needs(items.size());  // each item's tasks
    std::vector<std::pair<FileIdentity, std::size_t>> folders;  // each folder's task
    for (std::size_t i = 0; i < items.size(); ++i) {
        SourceFile* file = items[i].staged.get();
        if (file == nullptr) continue;
        for (int part = 0; part < SourceFile::kStagedParts; ++part) {
            needs[i].push_back(tasks.size());
            tasks.push_back(Task{file, part, false, std::string()});
        }
        FileIdentity folder;
        if (file->BackupFolder(folder)) {
            const auto known = std::find_if(folders.begin(), folders.end(),
                                            [&folder](const auto& f) { return f.first == folder; });
            if (known != folders.end()) {
                needs[i].push_back(known->second);
            } else {
                folders.emplace_back(folder, tasks.size());
                needs[i].push_back(tasks.size());
                tasks.push_back(Task{file, -1, false, std::string()});
            }
        }
    }
    // The closes put off meanwhile would make these flushes wait on them.
    const FlushesUnderWay underWay;
    std::atomic<std::size_t> next{0};
    auto work = [&tasks, &next] {
        for (std::size_t t = next.fetch_add(1); t < tasks.size(); t = next.fetch_add(1)) {
            Task& task = tasks[t];
            try {
                task.ok = task.part < 0 ? task.file->FlushBackupFolder(task.error)
                                        : task.file->SyncStagedPart(task.part, task.error);
            } catch (const std::exception&) {
                task.ok = false;
                task.error = "not enough memory";
            }
        }
    };
    // One file's waits are not worth a thread (a file put in place alone).
    const std::size_t files = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const Item& item) { return item.staged != nullptr; }));
    const std::size_t threads = files > 1 ? std::min(kFlushThreads, tasks.size()) : 1;
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < threads; ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads: the tasks are shared all the same
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        item.synced = true;
        for (std::size_t t : needs[i]) {
            if (!tasks[t].ok) {
                item.synced = false;
                item.syncError = tasks[t].error;
                break;
            }
        }
        // Its backup's folder is on the disk, whichever file's task flushed it.
        if (item.synced && item.staged) item.staged->NoteBackupFolderFlushed();
    }
}

std::size_t PatchGroup::Place(std::vector<Item>& items) {
    auto fail = [](Item& item, Outcome outcome, std::string error) {
        item.report.outcome = outcome;
        item.report.systemError = std::move(error);
        item.staged.reset();
    };
    // SyncAll has waited for everything each rename depends on.
    for (Item& item : items) {
        if (item.staged && !item.synced)
            fail(item, item.staged->BackupUnsynced() ? Outcome::BackupError : Outcome::WriteError, item.syncError);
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
