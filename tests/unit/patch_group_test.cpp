#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job_fixture.h"
#include "jobs/fs/patch_group.h"
#include "rom_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using joyvert::FileReport;
using joyvert::Outcome;
using joyvert::PatchGroup;
using testfs::ReadFile;
using testfs::TempDir;
using testfs::WriteFile;
using testjob::Bak;
using testjob::kAllOn;
using testrom::RomNeedingNothing;
using testrom::RomNeedingSwap;

namespace {

// What the group handed over, in order.
struct Seen {
    std::vector<std::string> names;
    std::vector<Outcome> outcomes;
    PatchGroup::Done Record() {
        return [this](FileReport& r) {
            names.push_back(r.path.filename().string());
            outcomes.push_back(r.outcome);
        };
    }
};

// Staged files keep their old bytes on disk until the commit (Windows puts
// each file in place at once: there is nothing to start without waiting).
constexpr bool kStagesOnDisk =
#ifdef _WIN32
    false;
#else
    true;
#endif

}  // namespace

// Reports come after the commit and in the order the files were given, a
// file that needs nothing included. A full group waits for its data in the
// background and is put in place at the latest when the next group is full;
// until then its files keep their old bytes, after it their new ones, each
// with its backup.
TEST(PatchGroupJob, GroupsGoInPlaceInOrder) {
    TempDir dir;
    const std::vector<std::string> names = {"a.bin", "b.md", "c.gen", "d.bin", "e.bin"};
    std::vector<std::vector<std::uint8_t>> before;
    for (std::size_t i = 0; i < names.size(); ++i) {
        before.push_back(i == 1 ? RomNeedingNothing() : RomNeedingSwap());
        WriteFile(dir / names[i], before.back());
    }
    Seen seen;
    PatchGroup group(kAllOn, 2);
    for (std::size_t i = 0; i < 3; ++i) group.Patch(dir / names[i], nullptr, seen.Record());
    // a.bin and c.gen fill the first group, b.md waits behind a.bin.
    EXPECT_TRUE(seen.names.empty());
    EXPECT_TRUE(group.Holding());
    if (kStagesOnDisk) {
        EXPECT_EQ(ReadFile(dir / "a.bin"), before[0]);
        EXPECT_EQ(ReadFile(dir / "c.gen"), before[2]);
    }
    // The second group is full: the first one is in place and reported.
    group.Patch(dir / names[3], nullptr, seen.Record());
    group.Patch(dir / names[4], nullptr, seen.Record());
    ASSERT_EQ(seen.names, std::vector<std::string>(names.begin(), names.begin() + 3));
    EXPECT_EQ(seen.outcomes, (std::vector<Outcome>{Outcome::Ok, Outcome::NoChange, Outcome::Ok}));
    if (kStagesOnDisk) {
        EXPECT_EQ(ReadFile(dir / "e.bin"), before[4]);
    }
    group.Commit();
    EXPECT_FALSE(group.Holding());
    EXPECT_EQ(seen.names, names);
    for (std::size_t i : {0u, 2u, 3u, 4u}) {
        EXPECT_NE(ReadFile(dir / names[i]), before[i]) << names[i];
        EXPECT_EQ(ReadFile(Bak(dir / names[i])), before[i]) << names[i];
    }
    EXPECT_EQ(ReadFile(dir / "b.md"), before[1]);
    EXPECT_FALSE(fs::exists(Bak(dir / "b.md")));
    EXPECT_EQ(testfs::Listing(dir.path()).size(), 9u);  // five ROMs, four backups, nothing else
}

// With nothing staged a report goes out at once; a report made elsewhere
// waits for the staged files before it; Commit hands over the rest.
TEST(PatchGroupJob, ReportsWaitOnlyBehindStagedFiles) {
    TempDir dir;
    WriteFile(dir / "clean.bin", RomNeedingNothing());
    WriteFile(dir / "text.bin", std::vector<std::uint8_t>(0x400, 'x'));
    WriteFile(dir / "game.bin", RomNeedingSwap());
    Seen seen;
    PatchGroup group(kAllOn, 8);
    group.Patch(dir / "clean.bin", nullptr, seen.Record());
    EXPECT_EQ(seen.names, std::vector<std::string>{"clean.bin"});
    group.Patch(dir / "game.bin", nullptr, seen.Record());
    FileReport elsewhere;
    elsewhere.path = dir / "twice.bin";
    elsewhere.outcome = Outcome::Skip;
    group.Add(elsewhere, seen.Record());
    group.Patch(dir / "text.bin", nullptr, seen.Record());
    EXPECT_EQ(seen.names.size(), 1u);
    group.Commit();
    EXPECT_EQ(seen.names, (std::vector<std::string>{"clean.bin", "game.bin", "twice.bin", "text.bin"}));
    EXPECT_EQ(seen.outcomes, (std::vector<Outcome>{Outcome::NoChange, Outcome::Ok, Outcome::Skip, Outcome::Skip}));
}

// A group also commits once its staged bytes reach the limit.
TEST(PatchGroupJob, CommitsAtTheByteLimit) {
    TempDir dir;
    WriteFile(dir / "a.bin", RomNeedingSwap());
    WriteFile(dir / "b.bin", RomNeedingSwap());
    Seen seen;
    PatchGroup group(kAllOn, 32, 0x1000);
    group.Patch(dir / "a.bin", nullptr, seen.Record());
    EXPECT_TRUE(seen.names.empty());
    group.Patch(dir / "b.bin", nullptr, seen.Record());
    EXPECT_EQ(seen.names, std::vector<std::string>{"a.bin"});
}

#ifndef _WIN32
// Between staging and commit the file may be written to or replaced by
// someone else: the commit notices and leaves their bytes alone. A group
// dropped before its commit leaves every staged file as it was, and no
// temporary file behind.
TEST(PatchGroupJob, CommitChecksAndDroppingLosesNothing) {
    TempDir dir;
    const auto rom = RomNeedingSwap();
    for (const char* name : {"written.bin", "replaced.bin", "kept.bin"}) WriteFile(dir / name, rom);
    Seen seen;
    {
        PatchGroup group(kAllOn, 8);
        group.Patch(dir / "written.bin", nullptr, seen.Record());
        group.Patch(dir / "replaced.bin", nullptr, seen.Record());
        std::vector<std::uint8_t> other = rom;
        other.push_back(0);
        WriteFile(dir / "written.bin", other);  // in place: same file, new size
        WriteFile(dir / "other.tmp", rom);
        fs::rename(dir / "other.tmp", dir / "replaced.bin");  // another file under the name
        group.Commit();
        EXPECT_EQ(seen.outcomes, (std::vector<Outcome>{Outcome::Changed, Outcome::Changed}));
        EXPECT_EQ(ReadFile(dir / "written.bin"), other);
        EXPECT_EQ(ReadFile(dir / "replaced.bin"), rom);

        group.Patch(dir / "kept.bin", nullptr, seen.Record());
        EXPECT_EQ(seen.outcomes.size(), 2u);
    }
    EXPECT_EQ(seen.outcomes.size(), 2u);  // dropped, never reported
    EXPECT_EQ(ReadFile(dir / "kept.bin"), rom);
    EXPECT_EQ(ReadFile(Bak(dir / "kept.bin")), rom);
    for (const std::string& name : testfs::Listing(dir.path()))
        EXPECT_EQ(name.find(".joyvert-"), std::string::npos) << name;
}
#endif
