// A batch of the window: the files it was given in order, or every ROM file
// under one folder, each through the single-file job, and stoppable between
// two files so that no file is ever left half done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jobs/patch_file.h"

namespace joyvert {

struct BatchWork {
    std::vector<std::filesystem::path> files;  // taken in this order, whatever their names
    std::filesystem::path folder;              // walked for ROM files when walkFolder is set
    bool walkFolder = false;
};

// Runs the batch, handing each file's report line to onLine as soon as the
// file is done. shouldStop is asked before each file; once it says yes, no
// further file is touched and the rest are only counted (a folder is still
// walked to count them). Returns how many files were not reached.
std::uintmax_t RunBatch(const BatchWork& work, const JobOptions& options, const std::function<bool()>& shouldStop,
                        const std::function<void(std::wstring)>& onLine);

}  // namespace joyvert
