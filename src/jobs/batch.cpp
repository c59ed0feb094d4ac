#include "jobs/batch.h"

#include "jobs/text/prompt_text.h"
#include "jobs/fs/rom_walk.h"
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
    // The files this batch rewrote: a listing that shows one again passes over it.
    RewrittenFiles rewritten;
    ForEachItemFile(
        items,
        [&](const std::filesystem::path& file, const FolderEntry* entry) {
            // Once stopped, stays stopped: a file is never taken up after one was passed over.
            if (!stopped) stopped = shouldStop();
            if (stopped) {
                ++left;
                return;
            }
            const FileReport report = PatchFile(file, entry, options);
            if (report.outcome == Outcome::Ok) rewritten.insert(report.newIdentity);
            // Counted before the line goes out: a window that has the line has its count.
            if (progress != nullptr) CountOutcome(*progress, report.outcome);
            onLine(ReportLine(report));
        },
        // A folder left out must not end in a closing line that reads as success.
        [&onLine, progress](const std::filesystem::path& folder, const std::error_code&) {
            if (progress != nullptr) ++progress->errors;
            onLine(FolderNotSearchedLine(DisplayPath(folder)));
        },
        &rewritten);
    return left;
}

std::uintmax_t CountBatchFiles(const std::vector<BatchItem>& items) {
    std::uintmax_t count = 0;
    ForEachBatchFile(items, [&count](const std::filesystem::path&) { ++count; });
    return count;
}

}  // namespace joyvert
