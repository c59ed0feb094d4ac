/*
 * Runs PatchFile on small ROM images written to temporary folders and compares three things with
 * what is expected: the outcome, the report line, and the bytes left on disk. Expected bytes are
 * often made by calling gencart::PatchRom on a copy in memory, so the file job is held to the same
 * result as the patcher it wraps. Folder listings and checks for the .bak name show whether a
 * backup or a stray file was left behind. Most option sets start from kAllOn and change one
 * setting. The tests of line length fill in a FileReport by hand where no file is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "jobs/patch_file.h"
#include "job_fixture.h"
#include "jobs/text/text.h"
#include "rom_fixture.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using joyvert::FileReport;
using joyvert::JobOptions;
using joyvert::Outcome;
using joyvert::PatchFile;
using joyvert::ReportLineUtf8;
using testfs::ReadFile;
using testfs::TempDir;
using testfs::WriteFile;
using testrom::MakeRom;
using testrom::PutRef;
using testrom::RomNeedingNothing;
using testrom::RomNeedingSwap;

using testjob::Options;
using testjob::kAllOn;
using testjob::Bak;

// An empty file is an error or a skip depending on skipEmpty, while a missing file is an error
// either way. The two "empty.bin" rows and the two "missing.bin" rows differ in that flag alone.
TEST(PatchFileJob, ReadErrorsAndSkips) {
    TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;  // 0 = empty file; SIZE_MAX = no file at all
        bool skipEmpty;    // as the command line asks
        Outcome outcome;
        const char* line;
    } cases[] = {
        {"missing.bin", SIZE_MAX, false, Outcome::ReadError, "[ERROR] Could not read: missing.bin"},
        {"missing.bin", SIZE_MAX, true, Outcome::ReadError, "[ERROR] Could not read: missing.bin"},
        {"empty.bin", 0, false, Outcome::ReadError, "[ERROR] Could not read: empty.bin"},
        {"empty.bin", 0, true, Outcome::Skip, "[SKIP] empty.bin - File is empty (0 bytes) - skipped."},
        {"one.bin", 1, true, Outcome::Skip,
         "[SKIP] one.bin - File does not look like a Genesis/Mega Drive ROM (too small or missing SEGA header) - skipped."},
        {"short.md", 513, false, Outcome::Skip,
         "[SKIP] short.md - File does not look like a Genesis/Mega Drive ROM (too small or missing SEGA header) - skipped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobOptions options = kAllOn;
        options.skipEmpty = c.skipEmpty;
        const fs::path p = dir / c.name;
        std::vector<std::uint8_t> bytes;
        // With SIZE_MAX nothing is written, so PatchFile meets a name that does not exist. Size 0
        // does write a file, which is what keeps the two cases apart.
        if (c.size != SIZE_MAX) {
            bytes = MakeRom(c.size);
            // Only the 513-byte image is long enough to get here; the 0 and 1 byte files stay
            // bare, since offset 0x10 lies outside them.
            if (c.size > 0x20) PutRef(bytes, 0x10, 0x03);
            WriteFile(p, bytes);
        }
        const FileReport r = PatchFile(p, options);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(ReportLineUtf8(r), c.line);
        // There are no bytes to read back for the missing file. For the others, an error or a skip
        // must leave the content exactly as written.
        if (c.size != SIZE_MAX) {
            EXPECT_EQ(ReadFile(p), bytes);
        }
        EXPECT_FALSE(fs::exists(Bak(p)));
    }
}

TEST(PatchFileJob, NotARomIsSkippedUnchanged) {
    TempDir dir;
    std::vector<std::uint8_t> noise(100000);
    // The cast keeps the low eight bits, giving 7, 138, 13 and so on. Each byte is the one before
    // plus 131 modulo 256, so "SEGA" cannot turn up by chance: 'S' is 83 and would be followed by
    // 214, not by 'E', which is 69.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
    WriteFile(dir / "noise.gen", noise);
    const FileReport r = PatchFile(dir / "noise.gen", kAllOn);
    EXPECT_EQ(r.outcome, Outcome::Skip);
    EXPECT_FALSE(r.result.looksLikeRom);
    EXPECT_EQ(r.result.message, gencart::kRejectionText);
    // Comparing all 100000 bytes shows that a rejected file is not touched, even in part.
    EXPECT_EQ(ReadFile(dir / "noise.gen"), noise);
}

TEST(PatchFileJob, OutcomesAndLines) {
    struct Case {
        const char* name;
        JobOptions options;
        std::vector<std::uint8_t> rom;
        Outcome outcome;
        const char* line;
        bool rewritten;
    };
    // The sum is overwritten after the image is built, so the checksum is the one thing wrong with
    // it and the swap count in its line stays 0.
    auto wrongSum = RomNeedingNothing();
    testrom::StoreChecksum(wrongSum, 0x1234);
    auto withRefs = RomNeedingSwap();
    // Taken before any patching: this is the left-hand value in the lines for withRefs. The
    // right-hand value comes from patchedRefs, so PatchRom has to run before okLine is formatted.
    const std::uint16_t sum = testrom::StoredChecksum(withRefs);
    auto patchedRefs = withRefs;
    gencart::PatchRom(patchedRefs, {true, true});
    char okLine[128];
    std::snprintf(okLine, sizeof okLine, "[OK] game.bin - ports swapped: 2 occurrence(s), checksum %04X -> %04X (fixed)",
                  sum, testrom::StoredChecksum(patchedRefs));
    // With the checksum option off the stored sum is not rewritten, so the same value stands on
    // both sides of the arrow and "(fixed)" is missing.
    char swapOnlyLine[128];
    std::snprintf(swapOnlyLine, sizeof swapOnlyLine,
                  "[OK] game.bin - ports swapped: 2 occurrence(s), checksum %04X -> %04X", sum, sum);
    // The new value comes from plain::Sum and not from PatchRom, so this line does not rely on the
    // patcher to state its own answer.
    char sumOnlyLine[128];
    std::snprintf(sumOnlyLine, sizeof sumOnlyLine,
                  "[OK] game.bin - ports swapped: 0 occurrence(s), checksum 1234 -> %04X (fixed)",
                  plain::Sum(wrongSum));

    // The rows hold plain pointers into the three char buffers above, which therefore have to
    // outlive the loop. The arguments of Options are, in order, port swap, checksum and backup.
    const Case cases[] = {
        {"nothing to do", kAllOn, RomNeedingNothing(), Outcome::NoChange,
         "[NOCHANGE] game.bin - nothing to patch (checksum was already correct)", false},
        {"both boxes off, wrong sum", Options(false, false, true), wrongSum, Outcome::NoChange,
         "[NOCHANGE] game.bin - nothing to patch (checksum was unchanged)", false},
        {"checksum only", kAllOn, wrongSum, Outcome::Ok, sumOnlyLine, true},
        {"swap and checksum", kAllOn, withRefs, Outcome::Ok, okLine, true},
        {"swap without checksum", Options(true, false, true), withRefs, Outcome::Ok, swapOnlyLine, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path p = dir / "game.bin";
        WriteFile(p, c.rom);
        const FileReport r = PatchFile(p, c.options);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(ReportLineUtf8(r), c.line);
        // The same patch options are applied to a copy in memory. For the two NoChange rows this
        // also requires PatchRom to leave the image as it was.
        auto expected = c.rom;
        gencart::PatchRom(expected, c.options.patch);
        EXPECT_EQ(ReadFile(p), expected);
        EXPECT_EQ(fs::exists(Bak(p)), c.rewritten);
        if (c.rewritten) {
            // The backup must hold the bytes from before the patch. A backup taken after the
            // rewrite would equal expected instead and fail here.
            EXPECT_EQ(ReadFile(Bak(p)), c.rom);
        }
        // Nothing but the file and its backup is left in the folder.
        EXPECT_EQ(testfs::Listing(dir.path()).size(), c.rewritten ? 2u : 1u);
    }
}

// The image buffer is kept from one file to the next, bytes and length: a
// file's outcome and new bytes must be the same whatever file came before it,
// larger or smaller, a ROM or not.
TEST(PatchFileJob, AFileIsJudgedByItsOwnBytesWhateverCameBefore) {
    auto big = MakeRom(0x40000);
    // The reference sits 0x100 bytes before the end of a 0x40000-byte image, so patching it needs
    // the whole length. The checksum is stored after it because it covers the bytes just changed.
    PutRef(big, 0x3FF00, 0x05);
    testrom::StoreCorrectChecksum(big);
    auto headless = MakeRom(0x1000);
    // Overwrites the 16 bytes at 0x100, where the SEGA text of the header belongs, so the image is
    // long enough but has no header.
    std::fill(headless.begin() + 0x100, headless.begin() + 0x110, 0x4E);
    const struct Kind {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } kinds[] = {
        {"big ROM to patch", big},
        {"small ROM to patch", RomNeedingSwap()},
        {"ROM needing nothing", RomNeedingNothing()},
        {"no header", headless},
        {"a ROM's head alone", std::vector<std::uint8_t>(big.begin(), big.begin() + 0x150)},
    };
    // Every ordered pair is run, 5 times 5 or 25 in all, including a kind after itself. The
    // 0x150-byte head after the big ROM is the sharpest pair: if the old length or tail were still
    // in use, the head would pass for the whole ROM.
    for (const Kind& first : kinds) {
        for (const Kind& then : kinds) {
            SCOPED_TRACE(std::string(first.name) + ", then " + then.name);
            // The reference run has its own folder, so its backup cannot be taken for an earlier
            // backup by the second run. Both files are called b.bin, since the name is part of the
            // report line compared below.
            TempDir alone;
            WriteFile(alone / "b.bin", then.bytes);
            const FileReport expected = PatchFile(alone / "b.bin", kAllOn);
            TempDir after;
            WriteFile(after / "a.bin", first.bytes);
            WriteFile(after / "b.bin", then.bytes);
            PatchFile(after / "a.bin", kAllOn);
            const FileReport r = PatchFile(after / "b.bin", kAllOn);
            EXPECT_EQ(r.outcome, expected.outcome);
            EXPECT_EQ(ReportLineUtf8(r), ReportLineUtf8(expected));
            EXPECT_EQ(ReadFile(after / "b.bin"), ReadFile(alone / "b.bin"));
        }
    }
}

// What was checked is what gets written: a file that is no longer the bytes
// named, or whose patch is not the image named, keeps its bytes.
TEST(PatchFileJob, OnlyTheBytesCheckedAreWritten) {
    const auto rom = RomNeedingSwap();
    auto patched = rom;
    gencart::PatchRom(patched, kAllOn.patch);
    auto other = rom;
    other[0x120] ^= 0x20;  // the same game with another name in its header: it patches just as well
    auto otherPatched = other;
    gencart::PatchRom(otherPatched, kAllOn.patch);
    // The pointers refer to the four images above and are handed on to JobOptions as they are. A
    // null fileIs or becomes means that check is not asked for.
    const struct Case {
        const char* what;
        const std::vector<std::uint8_t>* onDisk;
        const std::vector<std::uint8_t>* fileIs;
        const std::vector<std::uint8_t>* becomes;
        const char* line;  // null: written
    } cases[] = {
        {"the bytes checked, patched as checked", &rom, &rom, &patched, nullptr},
        {"no check asked", &other, nullptr, nullptr, nullptr},
        {"changed since", &other, &rom, &patched, "[SKIP] game.bin - changed since it was verified - left as it is."},
        {"changed since, only the image named", &other, nullptr, &patched,
         "[SKIP] game.bin - its patch is not the image that was verified - left as it is."},
        {"patched otherwise than checked", &rom, &rom, &otherPatched,
         "[SKIP] game.bin - its patch is not the image that was verified - left as it is."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path p = dir / "game.bin";
        WriteFile(p, *c.onDisk);
        JobOptions options = kAllOn;
        // The two checks are separate. In "changed since" both would fail, and the expected line
        // shows that the file's own bytes are reported first; with only the image named, the same
        // file is refused for what its patch would give.
        options.onlyIfFileIs = c.fileIs;
        options.onlyIfImageBecomes = c.becomes;
        const FileReport r = PatchFile(p, options);
        if (c.line == nullptr) {
            EXPECT_EQ(r.outcome, Outcome::Ok);
            EXPECT_FALSE(r.notAsExpected);
            auto expected = *c.onDisk;
            gencart::PatchRom(expected, kAllOn.patch);
            EXPECT_EQ(ReadFile(p), expected);
            EXPECT_EQ(ReadFile(Bak(p)), *c.onDisk);
        } else {
            EXPECT_EQ(r.outcome, Outcome::Skip);
            EXPECT_TRUE(r.notAsExpected);
            EXPECT_EQ(ReportLineUtf8(r), c.line);
            EXPECT_EQ(ReadFile(p), *c.onDisk);
            // One entry in the folder means the refusal came without leaving a backup, not just
            // without rewriting the file.
            EXPECT_EQ(testfs::Listing(dir.path()).size(), 1u);
        }
    }
}

TEST(PatchFileJob, BackupRules) {
    const auto rom = RomNeedingSwap();
    {
        SCOPED_TRACE("backup off");
        TempDir dir;
        WriteFile(dir / "a.bin", rom);
        EXPECT_EQ(PatchFile(dir / "a.bin", Options(true, true, false)).outcome, Outcome::Ok);
        EXPECT_FALSE(fs::exists(dir / "a.bin.bak"));
    }
    {
        SCOPED_TRACE("existing backup kept, patch goes ahead");
        TempDir dir;
        WriteFile(dir / "a.bin", rom);
        // Three bytes that are clearly no copy of the ROM: an earlier backup is neither compared
        // with the file nor replaced, and backupMade stays false although the patch succeeds.
        WriteFile(dir / "a.bin.bak", {1, 2, 3});
        const FileReport r = PatchFile(dir / "a.bin", kAllOn);
        EXPECT_EQ(r.outcome, Outcome::Ok);
        EXPECT_FALSE(r.backupMade);
        EXPECT_EQ(ReadFile(dir / "a.bin.bak"), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_NE(ReadFile(dir / "a.bin"), rom);
    }
    {
        SCOPED_TRACE("patched twice: original bytes back, first backup kept");
        TempDir dir;
        WriteFile(dir / "a.bin", rom);
        EXPECT_EQ(PatchFile(dir / "a.bin", kAllOn).outcome, Outcome::Ok);
        // Patching is its own inverse: the second run swaps the ports back and restores the
        // checksum, giving rom again. Its input was the patched image, so a backup renewed on this
        // run would no longer equal rom.
        EXPECT_EQ(PatchFile(dir / "a.bin", kAllOn).outcome, Outcome::Ok);
        EXPECT_EQ(ReadFile(dir / "a.bin"), rom);
        EXPECT_EQ(ReadFile(dir / "a.bin.bak"), rom);
    }
    {
        // 251 + ".bin" fits a name; with ".bak" added it no longer does.
        SCOPED_TRACE("backup impossible: file not rewritten");
        TempDir dir;
        const std::string name = std::string(251, 'b') + ".bin";
        WriteFile(dir / name, rom);
        const FileReport r = PatchFile(dir / name, kAllOn);
        EXPECT_EQ(r.outcome, Outcome::BackupError);
        EXPECT_EQ(ReportLineUtf8(r), "[ERROR] Could not back up: " + name);
        EXPECT_EQ(ReadFile(dir / name), rom);
        EXPECT_EQ(testfs::Listing(dir.path()).size(), 1u);
    }
}

// Only a regular file under the backup's name is an earlier backup. Anything
// else there means the file would be rewritten with no backup at all: it is
// left as it was, and so is the entry.
TEST(PatchFileJob, BackupNameHeldByWhatIsNotABackup) {
    const auto rom = RomNeedingSwap();
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; the backup path
        // and the folder are passed in instead.
        void (*make)(const fs::path& bak, const fs::path& dir);
    } cases[] = {
        {"folder", [](const fs::path& bak, const fs::path&) { fs::create_directory(bak); }},
#ifndef _WIN32
        {"dangling link", [](const fs::path& bak, const fs::path& dir) { fs::create_symlink(dir / "nothing", bak); }},
        {"link to a file",
         [](const fs::path& bak, const fs::path& dir) {
             testfs::WriteFile(dir / "other", {7});
             fs::create_symlink(dir / "other", bak);
         }},
        {"link to a folder", [](const fs::path& bak, const fs::path& dir) { fs::create_directory_symlink(dir, bak); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "a.bin", rom);
        c.make(dir / "a.bin.bak", dir.path());
        // symlink_status looks at the entry itself. With fs::status a link would be followed, so a
        // dangling link would look like no file and a link to a folder like a folder.
        const fs::file_status before = fs::symlink_status(dir / "a.bin.bak");
        const FileReport r = PatchFile(dir / "a.bin", kAllOn);
        EXPECT_EQ(r.outcome, Outcome::BackupError);
        EXPECT_EQ(ReportLineUtf8(r), "[ERROR] Could not back up: a.bin");
        EXPECT_EQ(ReadFile(dir / "a.bin"), rom);
        EXPECT_EQ(fs::symlink_status(dir / "a.bin.bak").type(), before.type());
        // Copying through the dangling link would create its target, so the absence of "nothing"
        // shows that the link was not written through.
        EXPECT_FALSE(fs::exists(dir / "nothing"));
    }
}

#ifndef _WIN32
// The backup keeps what the original had: mode, modification time and, when
// run as root, owner and group.
TEST(PatchFileJob, BackupKeepsOwnerModeAndTime) {
    TempDir dir;
    const fs::path p = dir / "a.bin";
    WriteFile(p, RomNeedingSwap());
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    // Giving a file to another owner takes root rights, so ownership is set and checked only then;
    // otherwise the test covers mode and time.
    if (root) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    // The first entry is the access time, the second the modification time. The nanosecond part is
    // not zero, so a backup that kept whole seconds or microseconds would fail. It is set after
    // the write, which would otherwise replace it with the current time.
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);

    ASSERT_EQ(PatchFile(p, kAllOn).outcome, Outcome::Ok);
    struct stat bak {};
    ASSERT_EQ(::stat(Bak(p).c_str(), &bak), 0);
    // The mask drops the file type bits from st_mode and leaves only the permission and special
    // bits.
    EXPECT_EQ(bak.st_mode & 07777, 0640u);
    EXPECT_EQ(bak.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(bak.st_mtim.tv_nsec, 123456789);
    if (root) {
        EXPECT_EQ(bak.st_uid, 65534u);
        EXPECT_EQ(bak.st_gid, 65534u);
    }
}

// A link to a file: its target is read and rewritten, the link stays a link,
// and the backup is beside the name given.
TEST(PatchFileJob, LinkToAFileIsResolvedOnce) {
    TempDir dir;
    const auto rom = RomNeedingSwap();
    fs::create_directory(dir / "real");
    WriteFile(dir / "real" / "r.bin", rom);
    // A relative link target is resolved from the folder holding the link, so this leads to
    // real/r.bin whatever the current directory is.
    fs::create_symlink(fs::path("real") / "r.bin", dir / "link.bin");
    const FileReport r = PatchFile(dir / "link.bin", kAllOn);
    EXPECT_EQ(r.outcome, Outcome::Ok);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.bin")));
    EXPECT_NE(ReadFile(dir / "real" / "r.bin"), rom);
    EXPECT_EQ(ReadFile(dir / "link.bin.bak"), rom);
    // A backup beside the target would mean the resolved path had been used to name it; it has to
    // follow the link's name, as link.bin.bak.
    EXPECT_FALSE(fs::exists(dir / "real" / "r.bin.bak"));
    EXPECT_FALSE(r.readIdentity == r.newIdentity);
}
#endif

TEST(PatchFileJob, DryRunWritesNothing) {
    TempDir dir;
    const auto rom = RomNeedingSwap();
    WriteFile(dir / "a.bin", rom);
    JobOptions o = kAllOn;
    o.dryRun = true;
    const FileReport r = PatchFile(dir / "a.bin", o);
    // A dry run still patches in memory, so it reports the outcome and the count of 2 swaps that a
    // real run would give, but leaves neither new bytes nor a backup.
    EXPECT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.result.portSwaps, 2);
    EXPECT_EQ(ReadFile(dir / "a.bin"), rom);
    EXPECT_EQ(testfs::Listing(dir.path()).size(), 1u);
}

TEST(PatchFileJob, ReadOnlyFileStaysUntouched) {
    TempDir dir;
    const auto rom = RomNeedingSwap();
    const fs::path p = dir / "locked.bin";
    WriteFile(p, rom);
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    Outcome outcome;
#ifdef _WIN32
    outcome = PatchFile(p, kAllOn).outcome;
#else
    // The folder is opened to everyone so that the unprivileged user can create the backup in it.
    // The refusal then has to come from the file's own mode and not from the folder's.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    // Root is not held back by missing write bits, so the call runs as an unprivileged user. The
    // outcome comes back as an int, and a negative value means the switch of user failed.
    const int code = testfs::AsNobody([&] { return static_cast<int>(PatchFile(p, kAllOn).outcome); });
    ASSERT_GE(code, 0) << "could not drop privileges";
    outcome = static_cast<Outcome>(code);
#endif
    EXPECT_EQ(outcome, Outcome::WriteError);
    EXPECT_EQ(ReadFile(p), rom);
    // The backup was made before the write was refused; nothing else is left.
    EXPECT_EQ(ReadFile(dir / "locked.bin.bak"), rom);
    EXPECT_EQ(testfs::Listing(dir.path()).size(), 2u);
    // Gives write access back before the folder is cleaned up, because on Windows the read-only
    // attribute can stop a file from being deleted.
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
}

TEST(PatchFileJob, PermissionsKept) {
    TempDir dir;
    const fs::path p = dir / "a.bin";
    WriteFile(p, RomNeedingSwap());
    const fs::perms wanted = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(p, wanted, fs::perm_options::replace);
    // Read back instead of using wanted, because a system that cannot express all these bits, such
    // as Windows, reports others than were asked for.
    const fs::perms before = fs::status(p).permissions();
    ASSERT_EQ(PatchFile(p, Options(true, true, false)).outcome, Outcome::Ok);
    EXPECT_EQ(fs::status(p).permissions(), before);
}

TEST(PatchFileJob, ReportLineCuts) {
    // "[NOCHANGE] " + name + " - nothing to patch (checksum was already correct)" is 61 + name.
    struct Case {
        std::size_t nameLength;
        std::size_t lineLength;
        bool closed;
    } cases[] = {{194, 255, true}, {195, 255, false}, {240, 255, false}};
    // With a name of 194 the line is 194 + 61 = 255 and just fits, closing bracket included. At
    // 195 it would be 256, so the last character goes, and with it the bracket. The "dir" part of
    // the path does not count, as only the file name is shown.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameLength);
        FileReport r;
        r.path = fs::path("dir") / (std::string(c.nameLength - 4, 'n') + ".bin");
        r.outcome = Outcome::NoChange;
        // Selects the wording "already correct", on which the count of 61 depends; otherwise the
        // line would say "unchanged".
        r.result.checksumWasValid = true;
        const std::wstring line = joyvert::ReportLine(r);
        EXPECT_EQ(line.size(), c.lineLength);
        EXPECT_EQ(line.back() == L')', c.closed);
        // The command line keeps every line whole.
        const std::wstring whole = joyvert::ReportLine(r, joyvert::DisplayName(r.path), joyvert::LineCut::None);
        EXPECT_EQ(whole.size(), c.nameLength + 61);
        EXPECT_EQ(whole.back(), L')');
    }
    FileReport ok;
    ok.path = std::string(600, 'x');
    ok.outcome = Outcome::Ok;
    // An Ok line has a higher limit than a NoChange line, 511 against 255. Whole, this one would
    // be 5 + 600 + 56 = 661, so the cut falls inside the name.
    EXPECT_EQ(joyvert::ReportLine(ok).size(), 511u);
    EXPECT_EQ(joyvert::ReportLine(ok, joyvert::DisplayName(ok.path), joyvert::LineCut::None),
              L"[OK] " + std::wstring(600, L'x') + L" - ports swapped: 0 occurrence(s), checksum 0000 -> 0000");
    // Lines joined from pieces are never cut.
    ok.outcome = Outcome::WriteError;
    // The error text adds 25 characters to the 600 of the name. At 625 the line is beyond both
    // limits above and still comes out whole.
    EXPECT_EQ(joyvert::ReportLine(ok).size(), 600u + 25u);
}

TEST(PatchFileJob, LongRealNameCutAt255) {
    TempDir dir;
    // The name has 234 characters, so the whole line would have 295. After the 11 of "[NOCHANGE] "
    // and the name, 10 remain, and the line ends in " - nothing". All of it is ASCII, so bytes and
    // characters count the same.
    const std::string name = std::string(230, 'L') + ".bin";
    WriteFile(dir / name, RomNeedingNothing());
    const FileReport r = PatchFile(dir / name, kAllOn);
    EXPECT_EQ(r.outcome, Outcome::NoChange);
    const std::string line = ReportLineUtf8(r);
    EXPECT_EQ(line.size(), 255u);
    EXPECT_EQ(line, ("[NOCHANGE] " + name + " - nothing to patch (checksum was already correct)").substr(0, 255));
}

TEST(PatchFileJob, NonLatinNameShownWhole) {
    TempDir dir;
    // u8path reads the text as UTF-8 whatever narrow encoding the system uses, so the file gets
    // this very name on each platform.
    const fs::path p = dir / fs::u8path(u8"\u30b2\u30fc\u30e0 \u00e9t\u00e9.bin");
    WriteFile(p, RomNeedingNothing());
    EXPECT_EQ(ReportLineUtf8(PatchFile(p, kAllOn)),
              u8"[NOCHANGE] \u30b2\u30fc\u30e0 \u00e9t\u00e9.bin - nothing to patch (checksum was already correct)");
}

TEST(PatchFileJob, HugeFileSkippedWithoutReading) {
    TempDir dir;
    const fs::path p = dir / "huge.bin";
    // A good ROM is written first, so the header is in order and size alone is left as the reason
    // to skip.
    WriteFile(p, RomNeedingSwap());
    // Sparse: the size is there, the blocks are not; reading it would take minutes.
    fs::resize_file(p, joyvert::kMaxFileSize);
    const FileReport r = PatchFile(p, kAllOn);
    EXPECT_EQ(r.outcome, Outcome::Skip);
    EXPECT_EQ(ReportLineUtf8(r), std::string("[SKIP] huge.bin - ") + joyvert::kTooLargeText);
    // The file is exactly kMaxFileSize long and was still skipped, so the limit itself already
    // counts as too large. Its length must be the same afterwards.
    EXPECT_EQ(fs::file_size(p), joyvert::kMaxFileSize);
    EXPECT_FALSE(fs::exists(Bak(p)));
}
