// Proof that a patch swapped the pads, on the game itself: the original and
// the patched image played in MAME under the same input scripts and compared
// (see proof.h), results remembered by the images' hash so that a second run
// does not play them again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "verify/proof.h"

namespace joyvert::verify {

struct Settings {
    std::filesystem::path mame;  // found by FindMame
    int frames = 1800;
    int every = 60;
    // The longest one image may take in MAME before it counts as not
    // started; zero: a default that grows with frames.
    std::chrono::seconds budget{0};
    bool useCache = true;
    std::filesystem::path cacheDir;  // empty: DefaultCacheDir()
    // Play the two images at the same time (two MAME processes).
    bool parallelImages = true;
};

// Where the screens of the report are put, when wanted: the original under
// pad 1 and the patched image under pad 2, at the first difference or, when
// there is none, at the last checkpoint.
struct PictureRequest {
    std::filesystem::path original;  // empty: no pictures
    std::filesystem::path patched;
};

struct RomProof {
    bool ok = false;
    std::string error;  // UTF-8: why MAME gave no result
    Proof proof;
    bool cached = false;
    int pictureFrame = 0;
    bool pictures = false;  // the two PNGs were written
    ImageRuns original;  // every run: screens and I/O register counts
    ImageRuns patched;
};

// $XDG_CACHE_HOME/joyvert, ~/.cache/joyvert; %LOCALAPPDATA%\joyvert on Windows.
std::filesystem::path DefaultCacheDir();

// The budget Settings::budget stands for when it is zero.
std::chrono::seconds EffectiveBudget(const Settings& settings);

// What a run does before its first ROM: the folders killed runs left in the
// temporary folder are removed and the cache is pruned (see cache.h).
void Housekeeping(const Settings& settings);

// Plays both (plain) images and compares them.
RomProof ProveSwap(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& patched,
                   const Settings& settings, const PictureRequest& pictures);

}  // namespace joyvert::verify
