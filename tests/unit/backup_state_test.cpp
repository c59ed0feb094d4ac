// The second-run check and restore at the job level, on both systems (the
// Windows build runs these under Wine, through its own rename and links).
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "job_fixture.h"
#include "jobs/fs/backup_state.h"
#include "jobs/patch_file.h"
#include "rom_fixture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using joyvert::Outcome;
using joyvert::RestoreOutcome;
using testfs::ReadFile;
using testfs::TempDir;
using testfs::WriteFile;
using testjob::Bak;
using testjob::kAllOn;

// Runs PatchFile and RestoreFile on real files and compares the bytes left on disk, the reported
// outcome and the report text. The tests start from the same small ROM with two refs, written into
// a temporary folder of their own, so no state passes between them. The backup beside the ROM
// links the two jobs: patching leaves the original bytes there, and a second patch run or a
// restore decides by what it finds in it.
std::vector<std::uint8_t> RomWithRefs() {
    std::vector<std::uint8_t> rom = testrom::MakeRom(0x800);
    testrom::PutRef(rom, 0x300, 0x03);
    testrom::PutRef(rom, 0x411, 0x0B);
    // Comes after both refs: a checksum stored earlier would not account for the bytes they
    // change.
    testrom::StoreCorrectChecksum(rom);
    return rom;
}

TEST(SecondRun, PatchedFileIsSkippedOnlyWhenItIsItsBackupPatched) {
    TempDir dir;
    const fs::path rom = dir / "g.bin";
    const std::vector<std::uint8_t> original = RomWithRefs();
    WriteFile(rom, original);
    joyvert::JobOptions options = kAllOn;
    options.skipIfPatched = true;

    // The skip option is already on here, yet with no backup present the first run must patch as
    // usual. Only the second run, with the same options, may skip.
    ASSERT_EQ(joyvert::PatchFile(rom, options).outcome, Outcome::Ok);
    const std::vector<std::uint8_t> patched = ReadFile(rom);
    EXPECT_EQ(ReadFile(Bak(rom)), original);

    const joyvert::FileReport again = joyvert::PatchFile(rom, options);
    EXPECT_EQ(again.outcome, Outcome::AlreadyPatched);
    EXPECT_EQ(joyvert::ReportLineUtf8(again), std::string("[SKIP] g.bin - ") + joyvert::kAlreadyPatchedText);
    EXPECT_EQ(ReadFile(rom), patched);

    // Without the check (the window), the second pass swaps back.
    EXPECT_EQ(joyvert::PatchFile(rom, kAllOn).outcome, Outcome::Ok);
    EXPECT_EQ(ReadFile(rom), original);
}

TEST(Restore, GivesTheOriginalBackAndRemovesTheBackup) {
    TempDir dir;
    const fs::path rom = dir / "g.bin";
    const std::vector<std::uint8_t> original = RomWithRefs();
    WriteFile(rom, original);
    ASSERT_EQ(joyvert::PatchFile(rom, kAllOn).outcome, Outcome::Ok);
    // Guards the rest of the test: had patching changed nothing, the later comparison with the
    // original would pass without any restore.
    ASSERT_NE(ReadFile(rom), original);

    // With true the call is a dry run: it reports Restored like the real one, but the backup stays
    // and the ROM keeps its patched bytes.
    const joyvert::RestoreReport dry = joyvert::RestoreFile(rom, true);
    EXPECT_EQ(dry.outcome, RestoreOutcome::Restored);
    EXPECT_TRUE(fs::exists(Bak(rom)));
    EXPECT_NE(ReadFile(rom), original);

    const joyvert::RestoreReport report = joyvert::RestoreFile(rom, false);
    EXPECT_EQ(report.outcome, RestoreOutcome::Restored) << report.systemError;
    EXPECT_EQ(joyvert::RestoreLineUtf8(report), "[RESTORED] g.bin - original bytes back from its .bak");
    EXPECT_EQ(ReadFile(rom), original);
    EXPECT_FALSE(fs::exists(Bak(rom)));
    // The whole folder is compared, so a leftover temporary file would fail the test as well as a
    // leftover backup.
    EXPECT_EQ(testfs::Listing(dir.path()), std::vector<std::string>{"g.bin"});
}

TEST(Restore, SkipsWhatIsNoUsableBackup) {
    const std::vector<std::uint8_t> rom = RomWithRefs();
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing; each gets the
        // backup path and puts one kind of obstacle there, or nothing at all.
        void (*make)(const fs::path& backup);
        const char* reason;
    };
    const Case cases[] = {
        {"no backup", [](const fs::path&) {}, joyvert::kNoBackupText},
        {"a folder", [](const fs::path& b) { fs::create_directory(b); }, joyvert::kBackupNotRegularText},
        {"not a ROM", [](const fs::path& b) { WriteFile(b, std::vector<std::uint8_t>(0x400, 0)); },
         joyvert::kBackupNotRomText},
        {"empty", [](const fs::path& b) { WriteFile(b, {}); }, joyvert::kBackupNotRomText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the folder left at g.bin.bak by one case cannot block the
        // file the next one writes there.
        TempDir dir;
        WriteFile(dir / "g.bin", rom);
        c.make(dir / "g.bin.bak");
        const joyvert::RestoreReport report = joyvert::RestoreFile(dir / "g.bin", false);
        EXPECT_EQ(report.outcome, RestoreOutcome::Skip);
        EXPECT_EQ(report.skipReason, c.reason);
        // A skip must leave the ROM byte for byte as it was, even when the unusable backup is an
        // empty file that could have been copied over it.
        EXPECT_EQ(ReadFile(dir / "g.bin"), rom);
    }
}

}  // namespace
