#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "job_fixture.h"
#include "jobs/patch_file.h"
#include "jobs/fs/rom_walk.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using joyvert::HasRomExtension;
using joyvert::WalkRomFiles;
using testfs::TempDir;

namespace {

std::vector<fs::path> Walk(const fs::path& root, const joyvert::RewrittenFiles* rewritten = nullptr) {
    std::vector<fs::path> seen;
    WalkRomFiles(
        root, [&](const fs::path& p, const joyvert::FolderEntry&) { seen.push_back(p.lexically_relative(root)); },
        [&](const fs::path& folder, const std::error_code& ec) { ADD_FAILURE() << folder << ": " << ec.message(); },
        rewritten);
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
    WalkRomFiles(dir / "nope", [&](const fs::path& p, const joyvert::FolderEntry&) { seen.push_back(p); },
                 [&](const fs::path&, const std::error_code&) { ++errors; });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(errors, 1);
}

// Some file systems list a replaced entry again; the walk passes over a file
// it was told was rewritten, under whatever name it is met.
TEST(RomWalk, PassesOverRewrittenFiles) {
    TempDir dir;
    for (const char* f : {"a.bin", "b.bin", "c.bin"}) Touch(dir / f);
    joyvert::RewrittenFiles rewritten;
    joyvert::FileIdentity id;
    ASSERT_TRUE(joyvert::IdentityOf(dir / "b.bin", nullptr, id));
    rewritten.insert(id);
    const auto seen = Walk(dir.path(), &rewritten);
    EXPECT_EQ(std::set<fs::path>(seen.begin(), seen.end()), (std::set<fs::path>{"a.bin", "c.bin"}));
}

#ifndef _WIN32
// Deeper than the system's path limit: each folder is opened from its parent,
// and the job opens each file from the folder the walk holds.
TEST(RomWalk, DepthIsNoLimit) {
    TempDir dir;
    const std::string level(200, 'd');
    std::string relative;
    std::vector<fs::path> want;
    int folderFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folderFd, 0);
    for (int depth = 1; depth <= 25; ++depth) {
        ASSERT_EQ(::mkdirat(folderFd, level.c_str(), 0755), 0);
        const int next = ::openat(folderFd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(folderFd);
        folderFd = next;
        ASSERT_GE(folderFd, 0);
        relative += level + "/";
        const std::string name = "r" + std::to_string(depth) + ".bin";
        const int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
        want.push_back(relative + name);
    }
    ::close(folderFd);
    ASSERT_GT((dir.path() / relative).native().size(), std::size_t{PATH_MAX});
    std::vector<fs::path> seen;
    std::vector<std::string> reads;
    WalkRomFiles(
        dir.path(),
        [&](const fs::path& p, const joyvert::FolderEntry& entry) {
            seen.push_back(p.lexically_relative(dir.path()));
            // One byte: not a ROM, but read through the walk's folder.
            reads.push_back(joyvert::ReportLineUtf8(joyvert::PatchFile(p, &entry, testjob::kAllOn)).substr(0, 6));
        },
        [&](const fs::path& folder, const std::error_code& ec) { ADD_FAILURE() << folder << ": " << ec.message(); });
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_TRUE(std::set<fs::path>(seen.begin(), seen.end()) == std::set<fs::path>(want.begin(), want.end()));
    EXPECT_EQ(reads, std::vector<std::string>(25, "[SKIP]"));
    // A path this long cannot be removed by name: the tree goes from its deepest level up.
    std::vector<int> levels{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)};
    for (int depth = 1; depth <= 25; ++depth) levels.push_back(::openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
    for (int depth = 25; depth >= 1; --depth) {
        ::unlinkat(levels[depth], ("r" + std::to_string(depth) + ".bin").c_str(), 0);
        ::close(levels[depth]);
        ::unlinkat(levels[depth - 1], level.c_str(), AT_REMOVEDIR);
    }
    ::close(levels[0]);
}

// A folder this process may not list is named, the root included, and the
// walk goes on with the rest. Permission bits do not bind root, so root runs
// the walks as nobody in a child.
TEST(RomWalk, UnlistableFoldersAreNamed) {
    TempDir dir;
    fs::create_directories(dir / "shut");
    fs::create_directories(dir / "open");
    Touch(dir / "shut" / "s.bin");
    Touch(dir / "open" / "o.bin");
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir / "shut", fs::perms::none);
    auto walks = [&] {
        std::vector<fs::path> seen, failed;
        auto onFile = [&](const fs::path& p, const joyvert::FolderEntry&) { seen.push_back(p); };
        auto onError = [&](const fs::path& folder, const std::error_code&) { failed.push_back(folder); };
        WalkRomFiles(dir.path(), onFile, onError);
        const bool tree = seen == std::vector<fs::path>{dir / "open" / "o.bin"} &&
                          failed == std::vector<fs::path>{dir / "shut"};
        failed.clear();
        WalkRomFiles(dir / "shut", onFile, onError);
        return tree && failed == std::vector<fs::path>{dir / "shut"};
    };
    EXPECT_EQ(testfs::AsNobody([&] { return walks() ? 0 : 1; }), 0);
    fs::permissions(dir / "shut", fs::perms::owner_all);
}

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

// File names are bytes on POSIX; one that is not UTF-8 is judged by its
// extension like any other and never stops the walk.
TEST(RomWalk, NamesThatAreNotUtf8) {
    TempDir dir;
    for (const char* f : {"a\xff.bin", "b.b\xffn", "c.\xc3", "d.BIN\xa0", "e.md"}) Touch(dir / f);
    fs::create_directories(dir / "sub\xfe");
    Touch(dir / "sub\xfe" / "f.gen");
    const auto seen = Walk(dir.path());
    const std::set<fs::path> got(seen.begin(), seen.end());
    const std::set<fs::path> want = {"a\xff.bin", "e.md", fs::path("sub\xfe") / "f.gen"};
    EXPECT_EQ(got, want);
    EXPECT_FALSE(HasRomExtension("x.b\xff"));
}
#endif
