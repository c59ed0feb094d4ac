// A batch of the window: files taken in the order given and folders walked
// for ROM files, each file through the single-file job, stoppable between two
// files so that no file is ever left half done.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jobs/patch_file.h"

namespace joyvert {

// One thing a batch works through: a file, taken whatever its name, or a
// folder, walked for ROM files at any depth.
struct BatchItem {
    std::filesystem::path path;
    bool isFolder = false;
};

// How far a running batch is, by outcome; written by the batch's thread and
// read by the window's at any time.
struct BatchProgress {
    std::atomic<std::uintmax_t> done{0};       // files handled
    std::atomic<std::uintmax_t> patched{0};    // [OK]
    std::atomic<std::uintmax_t> unchanged{0};  // [NOCHANGE]
    std::atomic<std::uintmax_t> skipped{0};    // [SKIP]
    std::atomic<std::uintmax_t> errors{0};     // [ERROR] lines, folders not searched included
};

// Runs the batch, handing each file's report line to onLine as soon as the
// file is done, and a line for each folder the walk could not search where it
// meets it. A walk passes over any file this batch already rewrote. shouldStop
// is asked before each file; once it says yes, no further file is touched and
// the rest are only counted (folders are still walked to count them). Returns
// how many files were not reached. progress, when given, counts as it goes.
std::uintmax_t RunBatch(const std::vector<BatchItem>& items, const JobOptions& options,
                        const std::function<bool()>& shouldStop, const std::function<void(std::wstring)>& onLine,
                        BatchProgress* progress = nullptr);

// Each file RunBatch would take from these items as they are now, in its
// order, touching none of them.
void ForEachBatchFile(const std::vector<BatchItem>& items,
                      const std::function<void(const std::filesystem::path&)>& onFile);
std::uintmax_t CountBatchFiles(const std::vector<BatchItem>& items);

}  // namespace joyvert
