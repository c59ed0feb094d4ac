// The count on the side: the same files the walk hands over, named files
// once each, a total only once every path was counted.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/fs/rom_count.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testfs::TempDir;

namespace {

// Waits for the count's thread to say it is done; a loaded machine may take its time.
bool WaitFinished(const joyvert::RomCount& count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!count.Finished()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(RomCount, CountsWhatTheWalkMeets) {
    TempDir dir;
    fs::create_directories(dir / "roms/deep/er");
    for (const char* f : {"roms/a.bin", "roms/B.MD", "roms/deep/c.gen", "roms/deep/er/d.smd", "roms/notes.txt",
                          "roms/a.bin.bak", "loose.rom"})
        testfs::WriteFile(dir / f, {0});
    joyvert::RomCount count;
    count.Start({{dir / "roms", true}, {dir / "loose.rom", false}, {dir / "roms/deep", true}});
    ASSERT_TRUE(WaitFinished(count));
    // Four in the tree, the named file, and the two below deep/ again: the run meets them twice too.
    EXPECT_EQ(count.Found(), 7u);
}

TEST(RomCount, StoppedOrEmptyCounts) {
    TempDir dir;
    joyvert::RomCount none;
    none.Start({{dir.path(), true}});
    ASSERT_TRUE(WaitFinished(none));
    EXPECT_EQ(none.Found(), 0u);

    // Stopped before it ends, a count never claims a total; stopping twice is harmless.
    for (int i = 0; i < 50; ++i) testfs::WriteFile(dir / ("r" + std::to_string(i) + ".bin"), {0});
    joyvert::RomCount stopped;
    stopped.Start({{dir.path(), true}, {dir.path(), true}});
    stopped.Stop();
    stopped.Stop();
    EXPECT_LE(stopped.Found(), 100u);
    if (stopped.Finished()) {
        EXPECT_EQ(stopped.Found(), 100u);
    }
}
