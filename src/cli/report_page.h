// --report DIR: one HTML page, readable offline, with each verified ROM's
// line and its screens side by side (the PNGs beside the page).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace joyvert::cli {

struct ReportRow {
    std::string name;      // UTF-8, as the terminal shows it
    std::string line;      // the report line
    std::string verdict;   // "verified", "differs", "unsure", "error", ...
    std::string original;  // picture file names in the folder; empty when none
    std::string patched;
    int frame = 0;         // the frame the pictures show
};

// Whether dir/index.html may be written: there is none yet, or it is one this
// page wrote (it names joyvert as its generator). Another file there is the
// user's and is never replaced.
bool MayWriteReportPage(const std::filesystem::path& dir);

// Writes dir/index.html whole (a temporary name, then renamed); false with
// why in error when it cannot.
bool WriteReportPage(const std::filesystem::path& dir, const std::vector<ReportRow>& rows, int frames,
                     std::string& error);

}  // namespace joyvert::cli
