// The second-run check and restore at the job level, on both systems (the
// Windows build runs these under Wine, through its own rename and links).
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "job_fixture.h"
#include "jobs/fs/backup_state.h"
#include "jobs/patch_file.h"
#include "jobs/smd.h"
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

std::vector<std::uint8_t> RomWithRefs() {
    std::vector<std::uint8_t> rom = testrom::MakeRom(0x800);
    testrom::PutRef(rom, 0x300, 0x03);
    testrom::PutRef(rom, 0x411, 0x0B);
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

    ASSERT_EQ(joyvert::PatchFile(rom, options).outcome, Outcome::Ok);
    const std::vector<std::uint8_t> patched = ReadFile(rom);
    EXPECT_EQ(ReadFile(Bak(rom)), original);

    const joyvert::FileReport again = joyvert::PatchFile(rom, options);
    EXPECT_EQ(again.outcome, Outcome::AlreadyPatched);
    EXPECT_EQ(joyvert::ReportLineUtf8(again), "[SKIP] g.bin - already patched (ports swapped, checksum fixed) - skipped.");
    EXPECT_EQ(ReadFile(rom), patched);

    // Without the check (the window), the second pass swaps back.
    EXPECT_EQ(joyvert::PatchFile(rom, kAllOn).outcome, Outcome::Ok);
    EXPECT_EQ(ReadFile(rom), original);
}

// The backup patched under each set of the options is recognised, and what
// that set did is named; anything else is not Joyvert's work.
TEST(MatchBackup, KnowsEachSetOfOptionsFromTheBytes) {
    std::vector<std::uint8_t> original = RomWithRefs();
    testrom::StoreChecksum(original, 0x1234);  // wrong, so that a repair shows
    const auto patched = [&original](bool swap, bool checksum) {
        std::vector<std::uint8_t> image = original;
        joyvert::JobOptions options = testjob::Options(swap, checksum, false);
        joyvert::PatchPlainImage(image, options, nullptr);
        return image;
    };
    struct Case {
        bool swap, checksum;
        const char* words;
    };
    const Case cases[] = {
        {true, true, "ports swapped, checksum fixed"},
        {true, false, "ports swapped"},
        {false, true, "checksum fixed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        std::vector<std::uint8_t> file = patched(c.swap, c.checksum);
        joyvert::EarlierPatch earlier;
        ASSERT_EQ(joyvert::MatchBackup(original, file, earlier), joyvert::BackupMatch::Patched);
        EXPECT_EQ(joyvert::EarlierPatchWords(earlier), c.words);
        EXPECT_EQ(file, patched(c.swap, c.checksum));
    }

    // The same in the copier layout: the file comes back interleaved.
    std::vector<std::uint8_t> plain = testrom::MakeRom(0x4000);
    testrom::PutRef(plain, 0x2000, 0x05);
    std::vector<std::uint8_t> plainPatched = plain;
    joyvert::PatchPlainImage(plainPatched, kAllOn, nullptr);
    joyvert::SmdHeader header{};
    header[8] = 0xAA;
    header[9] = 0xBB;
    std::vector<std::uint8_t> smd = plain, smdPatched = plainPatched;
    joyvert::Interleave(smd, header);
    joyvert::Interleave(smdPatched, header);
    std::vector<std::uint8_t> file = smdPatched;
    joyvert::EarlierPatch earlier;
    EXPECT_EQ(joyvert::MatchBackup(smd, file, earlier), joyvert::BackupMatch::Patched);
    EXPECT_EQ(file, smdPatched);

    std::vector<std::uint8_t> edited = patched(true, true);
    edited[0x700] ^= 1;
    std::vector<std::uint8_t> otherRom = RomWithRefs();
    testrom::PutRef(otherRom, 0x600, 0x05);
    std::vector<std::uint8_t> notRom(original.size(), 0);
    std::vector<std::uint8_t> swappedFile = patched(true, true);
    std::vector<std::uint8_t> longer = original;
    longer.resize(original.size() + 2);
    std::vector<std::uint8_t> same = original;
    // (backup, file, how they stand)
    const struct {
        const char* what;
        const std::vector<std::uint8_t>& backup;
        std::vector<std::uint8_t>& file;
        joyvert::BackupMatch match;
    } others[] = {
        {"a byte changed since", original, edited, joyvert::BackupMatch::Unrelated},
        {"another ROM", otherRom, swappedFile, joyvert::BackupMatch::Unrelated},
        {"a backup that is no ROM", notRom, swappedFile, joyvert::BackupMatch::Unrelated},
        {"another length", longer, swappedFile, joyvert::BackupMatch::Unrelated},
        {"the backup's bytes", original, same, joyvert::BackupMatch::Identical},
        {"interleaved against plain", smd, swappedFile, joyvert::BackupMatch::Unrelated},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(joyvert::MatchBackup(c.backup, c.file, earlier), c.match);
    }
}

TEST(Restore, GivesTheOriginalBackAndRemovesTheBackup) {
    TempDir dir;
    const fs::path rom = dir / "g.bin";
    const std::vector<std::uint8_t> original = RomWithRefs();
    WriteFile(rom, original);
    ASSERT_EQ(joyvert::PatchFile(rom, kAllOn).outcome, Outcome::Ok);
    ASSERT_NE(ReadFile(rom), original);

    const joyvert::RestoreReport dry = joyvert::RestoreFile(rom, true);
    EXPECT_EQ(dry.outcome, RestoreOutcome::Restored);
    EXPECT_TRUE(fs::exists(Bak(rom)));
    EXPECT_NE(ReadFile(rom), original);

    const joyvert::RestoreReport report = joyvert::RestoreFile(rom, false);
    EXPECT_EQ(report.outcome, RestoreOutcome::Restored) << report.systemError;
    EXPECT_EQ(joyvert::RestoreLineUtf8(report), "[RESTORED] g.bin - original bytes back from its .bak");
    EXPECT_EQ(ReadFile(rom), original);
    EXPECT_FALSE(fs::exists(Bak(rom)));
    EXPECT_EQ(testfs::Listing(dir.path()), std::vector<std::string>{"g.bin"});
}

TEST(Restore, SkipsWhatIsNoUsableBackup) {
    const std::vector<std::uint8_t> rom = RomWithRefs();
    struct Case {
        const char* what;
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
        TempDir dir;
        WriteFile(dir / "g.bin", rom);
        c.make(dir / "g.bin.bak");
        const joyvert::RestoreReport report = joyvert::RestoreFile(dir / "g.bin", false);
        EXPECT_EQ(report.outcome, RestoreOutcome::Skip);
        EXPECT_EQ(report.skipReason, c.reason);
        EXPECT_EQ(ReadFile(dir / "g.bin"), rom);
    }
}

// A .bak that patching cannot turn into the file (an old dump, a file changed
// since) is never put back over it without --force, and with --force the
// file's bytes are kept under a new name that replaces nothing.
TEST(Restore, PutsBackOnlyJoyvertsOwnWork) {
    const std::vector<std::uint8_t> original = RomWithRefs();
    std::vector<std::uint8_t> other = RomWithRefs();
    testrom::PutRef(other, 0x600, 0x09);
    testrom::StoreCorrectChecksum(other);

    {
        SCOPED_TRACE("an unrelated backup");
        TempDir dir;
        WriteFile(dir / "g.bin", other);
        WriteFile(dir / "g.bin.bak", original);
        for (bool dryRun : {true, false}) {
            const joyvert::RestoreReport report = joyvert::RestoreFile(dir / "g.bin", nullptr, dryRun);
            EXPECT_EQ(report.outcome, RestoreOutcome::Skip);
            EXPECT_EQ(joyvert::RestoreLineUtf8(report),
                      "[SKIP] g.bin - not a patched form of its .bak (the file was changed or replaced since) - "
                      "left as it is.");
        }
        EXPECT_EQ(ReadFile(dir / "g.bin"), other);
        EXPECT_EQ(ReadFile(dir / "g.bin.bak"), original);

        // Forced, twice over: the second keeps its bytes beside the first's.
        WriteFile(dir / "g.bin.joyvert-replaced", {1, 2, 3});
        const joyvert::RestoreReport dry = joyvert::RestoreFile(dir / "g.bin", nullptr, true, true);
        EXPECT_EQ(dry.outcome, RestoreOutcome::Restored);
        EXPECT_EQ(ReadFile(dir / "g.bin"), other);
        const joyvert::RestoreReport forced = joyvert::RestoreFile(dir / "g.bin", nullptr, false, true);
        EXPECT_EQ(forced.outcome, RestoreOutcome::Restored) << forced.systemError;
        EXPECT_EQ(joyvert::RestoreLineUtf8(forced), joyvert::RestoreLineUtf8(dry));
        EXPECT_EQ(joyvert::RestoreLineUtf8(forced),
                  "[RESTORED] g.bin - its .bak put back (forced); the bytes it held are kept as "
                  "g.bin.joyvert-replaced-2");
        EXPECT_EQ(ReadFile(dir / "g.bin"), original);
        EXPECT_EQ(ReadFile(dir / "g.bin.joyvert-replaced-2"), other);
        EXPECT_EQ(ReadFile(dir / "g.bin.joyvert-replaced"), std::vector<std::uint8_t>({1, 2, 3}));
        EXPECT_FALSE(fs::exists(Bak(dir / "g.bin")));
    }
    {
        // The same bytes in a separate file: putting it back loses nothing.
        SCOPED_TRACE("a copy of the file");
        TempDir dir;
        WriteFile(dir / "g.bin", original);
        WriteFile(dir / "g.bin.bak", original);
        const joyvert::RestoreReport report = joyvert::RestoreFile(dir / "g.bin", false);
        EXPECT_EQ(report.outcome, RestoreOutcome::Restored) << report.systemError;
        EXPECT_EQ(ReadFile(dir / "g.bin"), original);
        EXPECT_EQ(testfs::Listing(dir.path()), std::vector<std::string>{"g.bin"});
    }
}

}  // namespace
