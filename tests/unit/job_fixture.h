// Job options and backup names as the job tests use them.
#pragma once

#include <filesystem>

#include "jobs/patch_file.h"

namespace testjob {

inline joyvert::JobOptions Options(bool swap, bool checksum, bool backup) {
    joyvert::JobOptions o;
    o.patch.swapPorts = swap;
    o.patch.fixChecksum = checksum;
    o.backup = backup;
    return o;
}

inline const joyvert::JobOptions kAllOn = Options(true, true, true);

inline std::filesystem::path Bak(const std::filesystem::path& p) {
    std::filesystem::path b = p;
    b += ".bak";
    return b;
}

}  // namespace testjob
