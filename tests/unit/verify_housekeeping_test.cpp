// What --verify keeps bounded on the disk: the private folders of killed runs
// go, and the cache of proofs is pruned. No MAME here; the end-to-end case
// with a killed run is in tests/emu/test_verify.py.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "temp_dir.h"
#include "verify/cache.h"
#include "verify/scratch.h"
#include "verify/verify.h"

namespace fs = std::filesystem;
using joyvert::verify::CacheLimits;
using joyvert::verify::PruneCache;
using joyvert::verify::RemoveLeftoverFolders;
using joyvert::verify::ScratchFolder;
using joyvert::verify::TouchCacheEntry;
using testfs::TempDir;

namespace {

void Put(const fs::path& file, std::size_t size) {
    fs::create_directories(file.parent_path());
    testfs::WriteFile(file, std::vector<std::uint8_t>(size, 'x'));
}

// A folder as a killed run leaves it: our name, its lock file free, its work inside.
void Leftover(const fs::path& dir, bool withLock = true) {
    Put(dir / "cart.bin", 512);
    Put(dir / "cfg" / "genesis.cfg", 10);
    if (withLock) Put(dir / "lock", 0);
}

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(VerifyScratch, OnlyFreeFoldersOfOurOwnNamingGo) {
    TempDir base;
    std::string error;
    std::unique_ptr<ScratchFolder> live = ScratchFolder::MakeIn(base.path(), error);
    ASSERT_TRUE(live) << error;
    const std::string liveName = live->path().filename().string();
    ASSERT_TRUE(fs::is_directory(live->path()));

    Leftover(base / "joyvert-run-0123456789abcdef");
    // Not known to be ours, or not free: all stay.
    Leftover(base / "joyvert-run-1111111111111111", false);  // no lock
    Leftover(base / "joyvert-run-0123");
    Leftover(base / "joyvert-run-0123456789ABCDEF");
    Leftover(base / "joyvert-new-0123456789abcdef");
    Leftover(base / "joyvert-verify-12345");
    Put(base / "joyvert-run-3333333333333333", 5);  // a file, not a folder
#ifndef _WIN32
    Leftover(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", base / "joyvert-run-2222222222222222");
#endif
    const std::set<std::string> before = Names(base.path());

    EXPECT_EQ(RemoveLeftoverFolders(base.path()), 1u);
    std::set<std::string> expected = before;
    expected.erase("joyvert-run-0123456789abcdef");
    EXPECT_EQ(Names(base.path()), expected);
    EXPECT_TRUE(fs::exists(live->path() / "lock"));
#ifndef _WIN32
    EXPECT_TRUE(fs::exists(base / "elsewhere" / "cart.bin"));
#endif

    // Its run over, a folder is gone, and nothing is left to sweep.
    live.reset();
    expected.erase(liveName);
    EXPECT_EQ(Names(base.path()), expected);
    EXPECT_EQ(RemoveLeftoverFolders(base.path()), 0u);
}

TEST(VerifyCache, UnusedEntriesGoThenTheLeastRecentlyUsedBeyondTheCap) {
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    const auto daysAgo = [&](int days) { return now - std::chrono::hours(24 * days); };
    const auto key = [](char c) { return std::string(64, c); };
    const auto file = [&](char c, const char* suffix) { return dir / key(c).substr(0, 2) / (key(c) + suffix); };

    struct Entry {
        char key;
        int usedDaysAgo;       // the newest of its files
        int olderFileDaysAgo;  // another of its files
        std::size_t bytes;     // each of its two files
        bool kept;
    } const entries[] = {
        {'a', 1, 1, 150, true},
        {'b', 20, 40, 50, false},    // unused for longer than ten days
        {'c', 5, 5, 200, false},     // the least recently used of the rest, beyond the cap
        {'d', 3, 3, 200, true},
        {'e', 2, 30, 50, true},      // used lately: its old file stays with it
    };
    for (const Entry& e : entries) {
        Put(file(e.key, ".original.txt"), e.bytes);
        Put(file(e.key, ".patched.png"), e.bytes);
        fs::last_write_time(file(e.key, ".original.txt"), daysAgo(e.usedDaysAgo));
        fs::last_write_time(file(e.key, ".patched.png"), daysAgo(e.olderFileDaysAgo));
    }
    // Not entries of the cache: left alone, however old.
    const fs::path foreign[] = {dir / "aa" / "notes.txt", dir / "zz" / (key('z') + ".original.txt"),
                                dir / "aa" / (key('b') + ".original.txt"), dir / "readme"};
    for (const fs::path& p : foreign) {
        Put(p, 10);
        fs::last_write_time(p, daysAgo(400));
    }
    // What a killed store left: gone once a day old.
    const fs::path oldPart = file('a', ".patched.txt.part123"), newPart = file('d', ".patched.txt.part456");
    Put(oldPart, 10);
    fs::last_write_time(oldPart, daysAgo(2));
    Put(newPart, 10);
#ifndef _WIN32
    // A link bearing an entry's name is not followed.
    Put(dir / "target", 5000);
    fs::last_write_time(dir / "target", daysAgo(400));
    fs::create_directories(dir / "ff");
    fs::create_symlink(dir / "target", file('f', ".original.txt"));
#endif

    CacheLimits limits;
    limits.unusedFor = std::chrono::hours(24 * 10);
    limits.maxBytes = 800;  // a, c, d and e make 1,200 bytes
    EXPECT_EQ(PruneCache(dir.path(), now, limits), 2u);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.key);
        EXPECT_EQ(fs::exists(file(e.key, ".original.txt")), e.kept);
        EXPECT_EQ(fs::exists(file(e.key, ".patched.png")), e.kept);
    }
    for (const fs::path& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(oldPart));
    EXPECT_TRUE(fs::exists(newPart));
#ifndef _WIN32
    EXPECT_TRUE(fs::exists(dir / "target"));
    EXPECT_TRUE(fs::is_symlink(file('f', ".original.txt")));
#endif

    // Within both limits nothing more goes.
    EXPECT_EQ(PruneCache(dir.path(), now, limits), 0u);
    EXPECT_EQ(PruneCache(dir / "no-such-folder", now, limits), 0u);
}

TEST(VerifyCache, AnEntryUsedIsKeptAsNew) {
    TempDir dir;
    const fs::path base = dir / "ab" / ("ab" + std::string(62, '0'));
    Put(fs::path(base.string() + ".original.txt"), 100);
    Put(fs::path(base.string() + ".patched.txt"), 100);
    const auto now = fs::file_time_type::clock::now();
    for (const char* suffix : {".original.txt", ".patched.txt"})
        fs::last_write_time(fs::path(base.string() + suffix), now - std::chrono::hours(24 * 100));

    TouchCacheEntry(base);
    CacheLimits limits;
    limits.unusedFor = std::chrono::hours(24 * 10);
    EXPECT_EQ(PruneCache(dir.path(), fs::file_time_type::clock::now(), limits), 0u);
    EXPECT_TRUE(fs::exists(fs::path(base.string() + ".original.txt")));
    EXPECT_TRUE(fs::exists(fs::path(base.string() + ".patched.txt")));
    // And unused for long after, it goes.
    EXPECT_EQ(PruneCache(dir.path(), fs::file_time_type::clock::now() + std::chrono::hours(24 * 11), limits), 1u);
}

TEST(VerifyCache, ARunPrunesOnceADay) {
    TempDir dir;
#ifndef _WIN32
    // The run's sweep of the temporary folder stays in this test's own.
    const char* was = std::getenv("TMPDIR");
    const std::string saved = was == nullptr ? std::string() : was;
    fs::create_directory(dir / "tmp");
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
#endif
    joyvert::verify::Settings settings;
    settings.cacheDir = dir / "cache";
    const auto stale = [&](char c) {
        const fs::path file = settings.cacheDir / std::string(2, c) / (std::string(64, c) + ".original.txt");
        Put(file, 10);
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
        return file;
    };
    const fs::path first = stale('a');
    joyvert::verify::Housekeeping(settings);
    EXPECT_FALSE(fs::exists(first));
    const fs::path second = stale('b');
    joyvert::verify::Housekeeping(settings);
    EXPECT_TRUE(fs::exists(second));  // pruned today already
    fs::last_write_time(settings.cacheDir / "pruned", fs::file_time_type::clock::now() - std::chrono::hours(25));
    joyvert::verify::Housekeeping(settings);
    EXPECT_FALSE(fs::exists(second));
    // Without the cache, it is left as it is.
    const fs::path third = stale('c');
    settings.useCache = false;
    fs::last_write_time(settings.cacheDir / "pruned", fs::file_time_type::clock::now() - std::chrono::hours(25));
    joyvert::verify::Housekeeping(settings);
    EXPECT_TRUE(fs::exists(third));
#ifndef _WIN32
    if (was == nullptr) unsetenv("TMPDIR");
    else setenv("TMPDIR", saved.c_str(), 1);
#endif
}
