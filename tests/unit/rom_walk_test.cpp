#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "jobs/rom_walk.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using joyvert::HasRomExtension;
using joyvert::WalkRomFiles;
using testfs::TempDir;

namespace {

std::vector<fs::path> Walk(const fs::path& root) {
    std::vector<fs::path> seen;
    WalkRomFiles(root, [&](const fs::path& p) { seen.push_back(p.lexically_relative(root)); });
    return seen;
}

void Touch(const fs::path& p) { testfs::WriteFile(p, {0}); }

}  // namespace

TEST(RomWalk, ExtensionRule) {
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {
        {"game.bin", true}, {"GAME.BIN", true}, {"Game.Md", true}, {"x.GEN", true}, {"y.SMD", true},
        {"..bin", true},    {".bin", false},    {"game.bin.bak", false}, {"game", false}, {"game.", false},
        {"game.mdx", false}, {"game.b", false}, {"a.b.gen", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HasRomExtension(c.name), c.accepted);
    }
}

TEST(RomWalk, FindsRomFilesAtAnyDepthInPreOrder) {
    TempDir dir;
    fs::create_directories(dir / "sub" / "deeper");
    fs::create_directories(dir / "roms.bin");
    fs::create_directories(dir / "empty");
    for (const char* f : {"a.bin", "z.MD", "notes.txt", "sub/c.gen", "sub/deeper/d.smd", "roms.bin/e.bin",
                          "a.bin.bak", ".bin", "..bin"})
        Touch(dir / f);
    const auto seen = Walk(dir.path());
    const std::set<fs::path> got(seen.begin(), seen.end());
    const std::set<fs::path> want = {"a.bin", "z.MD", fs::path("sub") / "c.gen",
                                     fs::path("sub") / "deeper" / "d.smd", fs::path("roms.bin") / "e.bin",
                                     "..bin"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(seen.size(), want.size());
    // A folder's files come together: nothing from elsewhere between c.gen and d.smd.
    const auto c = std::find(seen.begin(), seen.end(), fs::path("sub") / "c.gen");
    const auto d = std::find(seen.begin(), seen.end(), fs::path("sub") / "deeper" / "d.smd");
    ASSERT_TRUE(c != seen.end() && d != seen.end());
    EXPECT_EQ(std::abs(std::distance(c, d)), 1);
}

TEST(RomWalk, MissingRootIsAnEmptyWalk) {
    TempDir dir;
    int errors = 0;
    std::vector<fs::path> seen;
    WalkRomFiles(dir / "nope", [&](const fs::path& p) { seen.push_back(p); },
                 [&](const fs::path&, const std::error_code&) { ++errors; });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(errors, 1);
}

#ifndef _WIN32
TEST(RomWalk, LinksAreNotFollowedIntoFolders) {
    TempDir dir;
    fs::create_directories(dir / "real");
    Touch(dir / "real" / "r.bin");
    Touch(dir / "target.dat");
    fs::create_directory_symlink(dir / "real", dir / "linkdir.bin");
    fs::create_symlink(dir / "target.dat", dir / "link.bin");
    fs::create_symlink(dir / "missing.dat", dir / "dangling.bin");
    fs::create_symlink(dir / "loop1.bin", dir / "loop2.bin");
    fs::create_symlink(dir / "loop2.bin", dir / "loop1.bin");
    fs::create_directory_symlink(dir.path(), dir / "real" / "up");  // a cycle, never entered
    const auto seen = Walk(dir.path());
    const std::set<fs::path> got(seen.begin(), seen.end());
    const std::set<fs::path> want = {fs::path("real") / "r.bin", "link.bin"};
    EXPECT_EQ(got, want);
}
#endif
