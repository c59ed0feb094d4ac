#include "jobs/batch.h"

#include "jobs/fs/patch_group.h"
#include "jobs/fs/rom_walk.h"
#include "jobs/text/prompt_text.h"
#include "jobs/text/text.h"

namespace joyvert {

namespace {

using FileHandler = std::function<void(const std::filesystem::path&, const FolderEntry*)>;

void ForEachItemFile(const std::vector<BatchItem>& items, const FileHandler& onFile,
                     const WalkFolderErrorHandler& onFolderError, const RewrittenFiles* rewritten) {
    for (const BatchItem& item : items) {
        if (item.isFolder) {
            WalkRomFiles(
                item.path,
                [&onFile](const std::filesystem::path& file, const FolderEntry& entry) { onFile(file, &entry); },
                onFolderError, rewritten);
        } else {
            onFile(item.path, nullptr);
        }
    }
}

}  // namespace

void ForEachBatchFile(const std::vector<BatchItem>& items,
                      const std::function<void(const std::filesystem::path&)>& onFile) {
    ForEachItemFile(
        items, [&onFile](const std::filesystem::path& file, const FolderEntry*) { onFile(file); },
        [](const std::filesystem::path&, const std::error_code&) {}, nullptr);
}

namespace {

void CountOutcome(BatchProgress& progress, Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok: ++progress.patched; break;
        case Outcome::NoChange: ++progress.unchanged; break;
        case Outcome::Skip:
        case Outcome::AlreadyPatched: ++progress.skipped; break;
        case Outcome::ReadError:
        case Outcome::BackupError:
        case Outcome::WriteError:
        case Outcome::Changed: ++progress.errors; break;
    }
    ++progress.done;
}

}  // namespace

std::uintmax_t RunBatch(const std::vector<BatchItem>& items, const JobOptions& options,
                        const std::function<bool()>& shouldStop, const std::function<void(std::wstring)>& onLine,
                        BatchProgress* progress) {
    std::uintmax_t left = 0;
    bool stopped = false;
    // Stopped inside a walk, or before a folder: what is left there is not
    // counted, since counting would mean walking the rest of the tree.
    bool uncounted = false;
    // The files this batch rewrote: a listing that shows one again passes over it.
    RewrittenFiles rewritten;
    // Files go in place in groups, as on the command line: their new images
    // reach the disk together. Lines come in order, each once its file is in
    // place.
    PatchGroup group(options);
    const auto report = [&rewritten, &onLine, progress](FileReport& done) {
        if (done.outcome == Outcome::Ok) rewritten.insert(done.newIdentity);
        // Counted before the line goes out: a window that has the line has its count.
        if (progress != nullptr) CountOutcome(*progress, done.outcome);
        onLine(ReportLine(done));
    };
    const auto patch = [&](const std::filesystem::path& file, const FolderEntry* entry) {
        // A file met again while its new image waits (given twice, a second
        // name): it is patched as it is once that is in place.
        FileIdentity identity;
        if (group.Holding() && IdentityOf(file, entry, identity) && group.Stages(identity)) group.Commit();
        group.Patch(file, entry, report);
    };
    // The files in hand, whose new images are written, go in place before the stop.
    const auto stopNow = [&] {
        stopped = shouldStop();
        if (stopped) group.Commit();
        return stopped;
    };
    try {
        for (const BatchItem& item : items) {
            // Once stopped, stays stopped: a file is never taken up after one was passed over.
            if (stopped) {
                if (item.isFolder) {
                    uncounted = true;
                } else {
                    ++left;
                }
                continue;
            }
            if (!item.isFolder) {
                if (stopNow()) {
                    ++left;
                } else {
                    patch(item.path, nullptr);
                }
                continue;
            }
            WalkRomFiles(
                item.path,
                [&](const std::filesystem::path& file, const FolderEntry& entry) {
                    if (stopNow()) {
                        uncounted = true;
                    } else {
                        patch(file, &entry);
                    }
                },
                // A folder left out must not end in a closing line that reads as success.
                [&](const std::filesystem::path& folder, const std::error_code&) {
                    group.Commit();
                    if (progress != nullptr) ++progress->errors;
                    onLine(FolderNotSearchedLine(DisplayPath(folder)));
                },
                &rewritten, nullptr, [&stopped] { return stopped; });
        }
        group.Commit();
    } catch (...) {
        // What is staged goes in place and is reported all the same.
        try {
            group.Commit();
        } catch (...) {
        }
        throw;
    }
    return uncounted ? kFilesLeftUncounted : left;
}

std::uintmax_t CountBatchFiles(const std::vector<BatchItem>& items) {
    std::uintmax_t count = 0;
    ForEachBatchFile(items, [&count](const std::filesystem::path&) { ++count; });
    return count;
}

}  // namespace joyvert
