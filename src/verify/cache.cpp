/*
 * Bounds the result cache using file times alone: a file's modification time stands for its last
 * use. TouchCacheEntry moves that time forward for the files of one entry. PruneCache reads it
 * back, groups the files it finds by key, sorts the groups by age and deletes from the old end.
 * The folder listing is the whole state, with no index beside it, and the file system calls report
 * through error_code, so a file that vanishes midway does not throw.
 */
#include "verify/cache.h"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace joyvert::verify {
namespace {

constexpr std::size_t kKeyLength = 64;
constexpr const char* kSuffixes[] = {".original.txt", ".patched.txt", ".original.png", ".patched.png"};
// A store renames its file into place at once; a ".part" file this old was
// left by a run that was killed while storing.
constexpr std::chrono::hours kPartAge{24};

// Upper-case digits fail and an empty text passes, so callers check the length as well.
bool IsHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Name(const fs::path& path) {
    const auto u8 = path.filename().u8string();
    return std::string(u8.begin(), u8.end());
}

struct Entry {
    std::vector<fs::path> files;
    std::uintmax_t bytes = 0;
    fs::file_time_type used = fs::file_time_type::min();  // the newest of its files
};

}  // namespace

// Suffixes without a file are skipped, so an entry may hold only some of the four. The time is
// taken once, so all files of the entry get the same one.
void TouchCacheEntry(const fs::path& base) {
    const fs::file_time_type now = fs::file_time_type::clock::now();
    for (const char* suffix : kSuffixes) {
        fs::path file = base;
        file += suffix;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::last_write_time(file, now, ec);
    }
}

std::size_t PruneCache(const fs::path& dir, fs::file_time_type now, const CacheLimits& limits) {
    std::map<std::string, Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator top(dir, ec), end; !ec && top != end; top.increment(ec)) {
        const std::string prefix = Name(top->path());
        std::error_code statError;
        if (prefix.size() != 2 || !IsHex(prefix) ||
            fs::symlink_status(top->path(), statError).type() != fs::file_type::directory)
            continue;
        std::error_code inner;
        for (fs::directory_iterator it(top->path(), inner); !inner && it != end; it.increment(inner)) {
            const fs::path file = it->path();
            const std::string name = Name(file);
            // Only our own names: 64 hex digits starting with the folder's two, a dot, a suffix.
            if (name.size() <= kKeyLength || name[kKeyLength] != '.' || name.compare(0, 2, prefix) != 0 ||
                !IsHex(name.substr(0, kKeyLength)))
                continue;
            std::error_code fileError;
            if (fs::symlink_status(file, fileError).type() != fs::file_type::regular) continue;
            const fs::file_time_type time = fs::last_write_time(file, fileError);
            if (fileError) continue;
            const std::string rest = name.substr(kKeyLength);
            const bool known = std::any_of(std::begin(kSuffixes), std::end(kSuffixes),
                                           [&](const char* suffix) { return rest == suffix; });
            if (!known) {
                if (rest.find(".part") != std::string::npos && now - time > kPartAge) fs::remove(file, fileError);
                continue;
            }
            Entry& entry = entries[name.substr(0, kKeyLength)];
            entry.files.push_back(file);
            entry.bytes += fs::file_size(file, fileError);
            entry.used = std::max(entry.used, time);
        }
    }

    // Least recently used first.
    std::vector<const Entry*> order;
    std::uintmax_t total = 0;
    for (const auto& [key, entry] : entries) {
        // These pointers stay valid because the map is not changed from here on.
        order.push_back(&entry);
        total += entry.bytes;
    }
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->used < b->used; });
    std::size_t dropped = 0;
    for (const Entry* entry : order) {
        const bool stale = now - entry->used > limits.unusedFor;
        // Stopping here is right because of the sort: later entries were used no earlier, so they
        // are not stale either, and total only falls. With three fresh entries of 100 MiB and a
        // limit of 256 MiB, the oldest goes, 200 MiB remain and the loop stops.
        if (!stale && total <= limits.maxBytes) break;
        for (const fs::path& file : entry->files) {
            std::error_code removeError;
            fs::remove(file, removeError);
        }
        total -= entry->bytes;
        ++dropped;
    }
    return dropped;
}

}  // namespace joyvert::verify
