// The results of earlier proofs, kept under the user's cache folder by hash
// and the settings (each image's runs by the image's, the pictures by both
// images'): DIR/ab/abcd...64 hex.SUFFIX, one entry being the files of one
// hash. Kept bounded: an entry a run uses is
// marked used, and entries long unused, then the least recently used beyond
// a total size, are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace joyvert::verify {

struct CacheLimits {
    std::chrono::hours unusedFor{24 * 90};             // an entry not used for 90 days goes
    std::uintmax_t maxBytes = std::uintmax_t{256} << 20;  // and the whole stays within 256 MiB
};

// Marks the entry at base (DIR/ab/KEY, its files base + suffix) used now.
void TouchCacheEntry(const std::filesystem::path& base);

// Drops from dir (a run does so once a day) the entries not used within limits.unusedFor before now,
// then the least recently used until the rest fits limits.maxBytes, and the
// half-written files of a store that was killed (a day old). Touches nothing
// but the cache's own names; a link is never followed. Returns the entries
// dropped.
std::size_t PruneCache(const std::filesystem::path& dir, std::filesystem::file_time_type now,
                       const CacheLimits& limits);

}  // namespace joyvert::verify
