// Which paths of one run lead to a file already met: by identity, through
// hard links and symbolic links, and only where a file can be met twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jobs/fs/file_identity.h"
#include "jobs/fs/safe_io.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testfs::TempDir;

namespace {

struct Visit {
    const char* path;      // under the test folder
    const char* walkRoot;  // under the test folder; nullptr for a file named by itself
    bool first;
    bool remembered;
};

struct VisitCase {
    const char* name;
    bool rememberAll;
    std::vector<Visit> visits;
};

void MakeTree(const TempDir& dir) {
    fs::create_directories(dir / "tree");
    fs::create_directories(dir / "outside");
    testfs::WriteFile(dir / "tree/a.bin", {1, 2, 3});
    testfs::WriteFile(dir / "tree/plain.bin", {4});
    testfs::WriteFile(dir / "outside/far.bin", {5});
    fs::create_hard_link(dir / "tree/a.bin", dir / "tree/hard.bin");
}

}  // namespace

TEST(FileVisits, FilesMetAgain) {
    std::vector<VisitCase> cases = {
        // Several paths named: every file is kept, so the same name twice is one file.
        {"same name, several paths", true, {{"tree/plain.bin", nullptr, true, true}, {"tree/plain.bin", nullptr, false, false}}},
        // One path named: a file with a single name cannot come again and is not kept.
        {"plain file, one path", false, {{"tree/plain.bin", "tree", true, false}, {"tree/plain.bin", "tree", true, false}}},
        // Both names of a hard-linked file lead to one file.
        {"hard link", false, {{"tree/a.bin", "tree", true, true}, {"tree/hard.bin", "tree", false, false}}},
    };
#ifndef _WIN32
    // Under Wine the standard library makes no links; tests/unit/win_links_test.cpp covers them there.
    cases.push_back({"link named after its target", true,
                     {{"tree/a.bin", nullptr, true, true}, {"link.bin", nullptr, false, false}}});
    // A walk passes over a link to a ROM it reaches under the ROM's own name.
    cases.push_back({"link into the walked tree", false, {{"tree/link-in.bin", "tree", false, false}}});
    // A link to a file the walk never reaches is handled, and kept against a second meeting.
    cases.push_back({"link out of the walked tree", false,
                     {{"tree/link-out.bin", "tree", true, true}, {"outside/far.bin", nullptr, false, false}}});
    // A link named by itself is its target's file.
    cases.push_back({"link named alone", false, {{"link.bin", nullptr, true, true}, {"tree/a.bin", nullptr, false, false}}});
#endif
    // A missing file counts as new: its job says what is wrong with it.
    cases.push_back({"missing file", true, {{"tree/none.bin", nullptr, true, false}, {"tree/none.bin", nullptr, true, false}}});

    for (const VisitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MakeTree(dir);
#ifndef _WIN32
        fs::create_symlink(dir / "tree/a.bin", dir / "link.bin");
        fs::create_symlink("a.bin", dir / "tree/link-in.bin");
        fs::create_symlink(dir / "outside/far.bin", dir / "tree/link-out.bin");
#endif
        joyvert::FileVisits visits(c.rememberAll);
        for (const Visit& v : c.visits) {
            SCOPED_TRACE(v.path);
            bool remembered = false;
            const fs::path root = v.walkRoot != nullptr ? dir / v.walkRoot : fs::path();
            EXPECT_EQ(visits.First(dir / v.path, nullptr, root, remembered), v.first);
            EXPECT_EQ(remembered, v.remembered);
        }
    }
}

// A rewritten file is a new file: the other name of its old self still holds
// the old bytes and is met as a first time, while the new file is known.
TEST(FileVisits, RewrittenFileIsKnownByItsNewIdentity) {
    TempDir dir;
    MakeTree(dir);
    joyvert::FileVisits visits(false);
    bool remembered = false;
    joyvert::FileIdentity before;
    ASSERT_TRUE(joyvert::IdentityOf(dir / "tree/a.bin", nullptr, before));
    ASSERT_TRUE(visits.First(dir / "tree/a.bin", nullptr, dir / "tree", remembered));
    ASSERT_TRUE(remembered);

    // What a safe replace does: a new file put in place under the old name.
    testfs::WriteFile(dir / "tree/new.tmp", {9, 9, 9});
    fs::rename(dir / "tree/new.tmp", dir / "tree/a.bin");
    joyvert::FileIdentity after;
    ASSERT_TRUE(joyvert::IdentityOf(dir / "tree/a.bin", nullptr, after));
    ASSERT_FALSE(after == before);
    visits.Rewritten(before, after);

    EXPECT_TRUE(visits.First(dir / "tree/hard.bin", nullptr, dir / "tree", remembered));
    EXPECT_FALSE(visits.First(dir / "tree/a.bin", nullptr, dir / "tree", remembered));
}

TEST(FileIdentity, IdentifiesTheFileWhateverItsName) {
    TempDir dir;
    MakeTree(dir);
    joyvert::NamedFile a;
    joyvert::NamedFile hard;
    joyvert::NamedFile plain;
    ASSERT_TRUE(joyvert::IdentifyFile(dir / "tree/a.bin", nullptr, a));
    ASSERT_TRUE(joyvert::IdentifyFile(dir / "tree/hard.bin", nullptr, hard));
    ASSERT_TRUE(joyvert::IdentifyFile(dir / "tree/plain.bin", nullptr, plain));
    EXPECT_TRUE(a.identity == hard.identity);
    EXPECT_FALSE(a.identity == plain.identity);
    EXPECT_TRUE(a.manyNames);
    EXPECT_FALSE(plain.manyNames);
    EXPECT_FALSE(plain.isLink);
    joyvert::NamedFile none;
    EXPECT_FALSE(joyvert::IdentifyFile(dir / "tree/none.bin", nullptr, none));
#ifndef _WIN32
    fs::create_symlink(dir / "tree/plain.bin", dir / "link.bin");
    joyvert::NamedFile link;
    ASSERT_TRUE(joyvert::IdentifyFile(dir / "link.bin", nullptr, link));
    EXPECT_TRUE(link.isLink);
    EXPECT_TRUE(link.identity == plain.identity);
    std::error_code ec;
    EXPECT_EQ(joyvert::RealPath(dir / "link.bin", ec), fs::canonical(dir / "tree/plain.bin"));
    EXPECT_FALSE(ec);
#endif
}
