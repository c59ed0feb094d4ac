// MAME as the judge: finding it, and playing one cartridge image in it,
// headless, under the input scripts, from a private folder that holds
// everything MAME would otherwise read from or keep in the user's setup.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "verify/proof.h"

namespace joyvert::verify {

// The MAME to run: explicit when given (it must exist), else "mame" on the
// PATH, else /usr/games/mame (Debian's place). Empty, with why in error, when
// there is none.
std::filesystem::path FindMame(const std::filesystem::path& explicitPath, std::string& error);

// The largest cartridge image given to MAME: MAME 0.251 crashes at random
// (signal 11) on larger ones, so they are refused before it starts, always
// with the same error.
inline constexpr std::size_t kLargestImage = std::size_t{8} << 20;

struct ImageRequest {
    std::filesystem::path mame;
    const std::vector<std::uint8_t>* image = nullptr;  // a plain (not interleaved) cartridge image
    std::vector<Script> scripts;
    int frames = 1800;
    int every = 60;
    std::chrono::milliseconds budget{120000};
    // When set, the screens of this script are kept as PNGs at every
    // checkpoint, in pictures as NAME_FRAME.png (frame in six digits).
    std::optional<Script> pictures;
    std::filesystem::path picturesDir;
};

struct ImageResult {
    bool ok = false;
    std::string error;  // UTF-8: why MAME gave no result
    std::string text;   // what the script wrote (what ParseRuns reads)
    ImageRuns runs;
};

ImageResult RunImage(const ImageRequest& request);

// The runner's output back into runs; false on text it did not write.
bool ParseRuns(const std::string& text, ImageRuns& runs);

// The script MAME runs, as embedded in the program.
const std::string& RunnerScript();

}  // namespace joyvert::verify
