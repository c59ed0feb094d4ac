#include "jobs/batch.h"

#include "jobs/rom_walk.h"

namespace joyvert {

std::uintmax_t RunBatch(const BatchWork& work, const JobOptions& options, const std::function<bool()>& shouldStop,
                        const std::function<void(std::wstring)>& onLine) {
    std::uintmax_t left = 0;
    bool stopped = false;
    const auto handle = [&](const std::filesystem::path& file) {
        // Once stopped, stays stopped: a file is never taken up after one was passed over.
        if (!stopped) stopped = shouldStop();
        if (stopped) {
            ++left;
            return;
        }
        onLine(ReportLine(PatchFile(file, options)));
    };
    if (work.walkFolder) {
        WalkRomFiles(work.folder, handle);
    } else {
        for (const std::filesystem::path& file : work.files) handle(file);
    }
    return left;
}

}  // namespace joyvert
