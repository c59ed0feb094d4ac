#include "jobs/batch.h"

#include "jobs/rom_walk.h"

namespace joyvert {

void ForEachBatchFile(const std::vector<BatchItem>& items,
                      const std::function<void(const std::filesystem::path&)>& onFile) {
    for (const BatchItem& item : items) {
        if (item.isFolder) {
            WalkRomFiles(item.path, onFile);
        } else {
            onFile(item.path);
        }
    }
}

std::uintmax_t RunBatch(const std::vector<BatchItem>& items, const JobOptions& options,
                        const std::function<bool()>& shouldStop, const std::function<void(std::wstring)>& onLine) {
    std::uintmax_t left = 0;
    bool stopped = false;
    ForEachBatchFile(items, [&](const std::filesystem::path& file) {
        // Once stopped, stays stopped: a file is never taken up after one was passed over.
        if (!stopped) stopped = shouldStop();
        if (stopped) {
            ++left;
            return;
        }
        onLine(ReportLine(PatchFile(file, options)));
    });
    return left;
}

std::uintmax_t CountBatchFiles(const std::vector<BatchItem>& items) {
    std::uintmax_t count = 0;
    ForEachBatchFile(items, [&count](const std::filesystem::path&) { ++count; });
    return count;
}

}  // namespace joyvert
