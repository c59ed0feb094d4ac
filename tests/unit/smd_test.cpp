/*
 * Checks the copier layout at three levels: the in-place conversion both ways, the detection from
 * a file's first bytes and its size, and PatchFile run on whole files. Inputs start as a plain
 * image, which ToSmd lays out independently of the code under test, so an error in Deinterleave
 * cannot hide behind the same error in Interleave. The job tests write such images to a temporary
 * folder, patch them, and compare the report, the file's bytes and its backup with what the plain
 * image gives.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jobs/patch_file.h"
#include "job_fixture.h"
#include "jobs/smd.h"
#include "rom_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using joyvert::FileReport;
using joyvert::ImageFormat;
using joyvert::JobOptions;
using joyvert::kSmdBlockSize;
using joyvert::kSmdHeaderSize;
using joyvert::kSmdHeadSize;
using joyvert::Outcome;
using joyvert::PatchFile;
using joyvert::ReportLineUtf8;
using joyvert::SmdHeader;
using testfs::ReadFile;
using testfs::TempDir;
using testfs::WriteFile;
using testrom::MakeRom;
using testrom::PutRef;

using testjob::Options;
using testjob::kAllOn;
using testjob::Bak;

namespace {

// A copier header as the copiers write it, with some noise after the marks so
// that a header rewritten from scratch would show.
SmdHeader CopierHeader(std::size_t blocks) {
    SmdHeader h{};
    // Bytes 2 to 7 stay zero from this initialisation. The block count keeps only its low eight
    // bits, which is enough for the two or three blocks used here.
    h[0] = static_cast<std::uint8_t>(blocks);
    h[1] = 0x03;
    // Detection depends on these two marks: SmdDetect changes either one and expects a refusal.
    h[8] = 0xAA;
    h[9] = 0xBB;
    h[10] = 0x06;
    // The cast keeps the low byte: i = 11 gives 408, stored as 0x98.
    for (std::size_t i = 11; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 37 + 1);
    return h;
}

// The copier layout, written the other way round from the code under test:
// each plain byte goes to its place in the file.
std::vector<std::uint8_t> ToSmd(const std::vector<std::uint8_t>& plain, const SmdHeader& header) {
    std::vector<std::uint8_t> smd(kSmdHeaderSize + plain.size());
    std::memcpy(smd.data(), header.data(), header.size());
    for (std::size_t j = 0; j < plain.size(); ++j) {
        // Interleaving restarts in each block, so a byte never leaves its own block. Plain byte
        // 16385 is k = 1 of the second block and lands at 512 + 16384 = 16896.
        const std::size_t block = kSmdHeaderSize + (j / kSmdBlockSize) * kSmdBlockSize;
        const std::size_t k = j % kSmdBlockSize;
        // Odd k goes to the first half, even k to the second. Plain 0x100 lands at 512 + 8192 +
        // 0x80 = 0x2280 and 0x101 at 512 + 0x80 = 0x280.
        smd[block + (k % 2 == 1 ? k / 2 : kSmdBlockSize / 2 + k / 2)] = plain[j];
    }
    return smd;
}

// Repeatable pseudo-random bytes: the same seed gives the same image, so a failure can be
// reproduced. Unsigned overflow wraps by definition, and the shift takes bits 23 to 30 because the
// low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> Varied(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> v(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 23);
    }
    return v;
}

// Three blocks, references in each, one at an odd offset and one across the
// boundary between the first two blocks, correct checksum.
std::vector<std::uint8_t> PlainRom() {
    auto rom = MakeRom(3 * kSmdBlockSize);
    PutRef(rom, 0x300, 0x03);
    // Covers 0x3FFE to 0x4001, two bytes on each side of the block boundary at 0x4000. In the
    // copier layout its bytes lie far apart, so a search over raw or single blocks would miss it.
    PutRef(rom, 0x3FFE, 0x05);
    PutRef(rom, 0x5001, 0x09);
    // The last four bytes of the 0xC000 byte image, to catch a search that ends too early.
    PutRef(rom, 0xBFFC, 0x0B);
    // Has to come after the references, since they change the sum.
    testrom::StoreCorrectChecksum(rom);
    return rom;
}

}  // namespace

TEST(SmdLayout, MatchesTheCopierLayout) {
    auto plain = Varied(2 * kSmdBlockSize, 1);
    const SmdHeader header = CopierHeader(2);
    auto smd = ToSmd(plain, header);
    // The first bytes of the plain image, spelled out: odd addresses from the
    // first half of the block, even ones from the second.
    EXPECT_EQ(plain[0], smd[512 + 8192]);
    EXPECT_EQ(plain[1], smd[512]);
    EXPECT_EQ(plain[2], smd[512 + 8193]);
    EXPECT_EQ(plain[16384 + 1], smd[512 + 16384]);

    SmdHeader got{};
    auto image = smd;
    ASSERT_TRUE(joyvert::Deinterleave(image, got));
    EXPECT_EQ(image, plain);
    EXPECT_EQ(got, header);
    // Interleave overwrites its argument, so plain holds the copier image from here on.
    ASSERT_TRUE(joyvert::Interleave(plain, header));
    EXPECT_EQ(plain, smd);
}

TEST(SmdLayout, RoundTripInPlace) {
    for (std::size_t blocks : {1u, 2u, 5u}) {
        SCOPED_TRACE(blocks);
        // The header is noise here too, without the marks set on purpose: the conversion goes by
        // length, and recognising a copier image is left to the detection functions.
        const auto original = Varied(kSmdHeaderSize + blocks * kSmdBlockSize, static_cast<unsigned>(blocks));
        auto image = original;
        const std::uint8_t* buffer = image.data();
        SmdHeader header{};
        ASSERT_TRUE(joyvert::Deinterleave(image, header));
        EXPECT_EQ(image.size(), blocks * kSmdBlockSize);
        ASSERT_TRUE(joyvert::Interleave(image, header));
        EXPECT_EQ(image, original);
        // One buffer all the way: the file's image is never held twice.
        EXPECT_EQ(image.data(), buffer);
    }
}

TEST(SmdLayout, WrongLengthsRefusedUnchanged) {
    SmdHeader header{};
    // What follows the header must be one or more whole blocks. A bare header has none, and a bare
    // block leaves only 15872 bytes once 512 are taken as header.
    for (std::size_t size : {std::size_t{0}, kSmdHeaderSize, kSmdBlockSize, kSmdHeadSize - 1, kSmdHeadSize + 1,
                             kSmdHeadSize + kSmdBlockSize / 2}) {
        SCOPED_TRACE(size);
        auto image = Varied(size, 7);
        const auto before = image;
        EXPECT_FALSE(joyvert::Deinterleave(image, header));
        EXPECT_EQ(image, before);
    }
    // 514 and 16386 are even, so a check for byte pairs alone would let them through; whole blocks
    // are required, and at least one.
    for (std::size_t size : {std::size_t{0}, std::size_t{514}, kSmdBlockSize + 2}) {
        SCOPED_TRACE(size);
        auto image = Varied(size, 8);
        const auto before = image;
        EXPECT_FALSE(joyvert::Interleave(image, header));
        EXPECT_EQ(image, before);
    }
}

TEST(SmdDetect, Cases) {
    const auto rom = PlainRom();
    const auto good = ToSmd(rom, CopierHeader(3));
    auto noAA = good;
    noAA[8] = 0x00;
    auto noBB = good;
    // One bit away from 0xBB, so the mark has to match exactly.
    noBB[9] = 0xBA;
    auto noSega = ToSmd(std::vector<std::uint8_t>(3 * kSmdBlockSize, 0x4E), CopierHeader(3));
    // "SEGA" found only because the image was read the wrong way round.
    auto segaInRawPlace = good;
    // File offset 0x100 is still inside the 512 byte header, past the marks, where a plain ROM
    // would have its "SEGA".
    std::memcpy(segaInRawPlace.data() + 0x100, "SEGA", 4);
    // These two runs of eight bytes are the odd and even halves of plain 0x100 to 0x10F. Clearing
    // both removes the real "SEGA" and leaves only the misplaced one.
    std::memset(segaInRawPlace.data() + kSmdHeaderSize + 0x80, 0, 8);
    std::memset(segaInRawPlace.data() + kSmdHeaderSize + 8192 + 0x80, 0, 8);
    // The head and the file size are given separately, so a file can be judged before it is read
    // whole. MayBeInterleaved needs only the marks and a fitting size; LooksInterleaved also needs
    // a full head with "SEGA" in its de-interleaved place.
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* bytes;
        std::size_t headSize;  // bytes of the file handed over
        std::uintmax_t fileSize;
        bool may;
        bool looks;
    } cases[] = {
        {"copier image", &good, good.size(), good.size(), true, true},
        {"decided from its head", &good, kSmdHeadSize, good.size(), true, true},
        {"head one byte short", &good, kSmdHeadSize - 1, good.size(), true, false},
        {"one byte missing", &good, kSmdHeadSize, good.size() - 1, false, false},
        {"one byte too many", &good, kSmdHeadSize, good.size() + 1, false, false},
        {"half a block missing", &good, kSmdHeadSize, good.size() - kSmdBlockSize / 2, false, false},
        {"header only", &good, kSmdHeaderSize, kSmdHeaderSize, false, false},
        {"no AA", &noAA, noAA.size(), noAA.size(), false, false},
        {"no BB", &noBB, noBB.size(), noBB.size(), false, false},
        {"no SEGA once de-interleaved", &noSega, noSega.size(), noSega.size(), true, false},
        {"SEGA only in the raw bytes", &segaInRawPlace, segaInRawPlace.size(), segaInRawPlace.size(), true, false},
        {"plain ROM", &rom, rom.size(), rom.size(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joyvert::MayBeInterleaved(c.bytes->data(), c.headSize, c.fileSize), c.may);
        EXPECT_EQ(joyvert::LooksInterleaved(c.bytes->data(), c.headSize, c.fileSize), c.looks);
    }
}

// A plain ROM and its interleaved twin, patched alike, give the same line and
// twin results; the interleaved file keeps its layout and its copier header.
TEST(SmdJob, TwinOfAPlainRom) {
    const auto rom = PlainRom();
    // Holds no reference, so the stored checksum is all the job can change.
    auto wrongSum = MakeRom(2 * kSmdBlockSize);
    testrom::StoreChecksum(wrongSum, 0x1234);
    auto nothingToDo = MakeRom(kSmdBlockSize);
    testrom::StoreCorrectChecksum(nothingToDo);
    struct Case {
        const char* name;
        JobOptions options;
        std::vector<std::uint8_t> plain;
        Outcome outcome;
    } cases[] = {
        {"swap and checksum", kAllOn, rom, Outcome::Ok},
        {"swap without checksum", Options(true, false, true), rom, Outcome::Ok},
        {"checksum only", kAllOn, wrongSum, Outcome::Ok},
        {"nothing to do", kAllOn, nothingToDo, Outcome::NoChange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmdHeader header = CopierHeader(c.plain.size() / kSmdBlockSize);
        const auto smd = ToSmd(c.plain, header);
        // Two folders let both files have the same name. The report line contains the name, so the
        // lines could not be equal otherwise, and the backups would collide.
        TempDir plainDir, smdDir;
        const fs::path plainPath = plainDir / "game.smd";
        const fs::path smdPath = smdDir / "game.smd";
        WriteFile(plainPath, c.plain);
        WriteFile(smdPath, smd);

        const FileReport plainReport = PatchFile(plainPath, c.options);
        const FileReport smdReport = PatchFile(smdPath, c.options);
        EXPECT_EQ(plainReport.format, ImageFormat::Plain);
        EXPECT_EQ(smdReport.format, ImageFormat::Interleaved);
        EXPECT_EQ(plainReport.outcome, c.outcome);
        EXPECT_EQ(smdReport.outcome, c.outcome);
        EXPECT_EQ(ReportLineUtf8(smdReport), ReportLineUtf8(plainReport));

        const auto patchedPlain = ReadFile(plainPath);
        // Compares the whole file, header noise included, so a header rebuilt from its known
        // fields would fail.
        EXPECT_EQ(ReadFile(smdPath), ToSmd(patchedPlain, header));
        if (c.outcome == Outcome::Ok) {
            EXPECT_NE(patchedPlain, c.plain);
            EXPECT_EQ(ReadFile(Bak(smdPath)), smd);
        } else {
            EXPECT_FALSE(fs::exists(Bak(smdPath)));
        }
    }
}

TEST(SmdJob, PatchedTwiceGivesTheFileBack) {
    TempDir dir;
    const auto smd = ToSmd(PlainRom(), CopierHeader(3));
    WriteFile(dir / "game.smd", smd);
    EXPECT_EQ(PatchFile(dir / "game.smd", kAllOn).outcome, Outcome::Ok);
    EXPECT_EQ(PatchFile(dir / "game.smd", kAllOn).outcome, Outcome::Ok);
    EXPECT_EQ(ReadFile(dir / "game.smd"), smd);
    // Still the bytes from before the first run. Had the second run replaced the backup with its
    // own input, the swapped image would be here.
    EXPECT_EQ(ReadFile(dir / "game.smd.bak"), smd);
}

TEST(SmdJob, DryRunWritesNothing) {
    TempDir dir;
    const auto smd = ToSmd(PlainRom(), CopierHeader(3));
    WriteFile(dir / "game.smd", smd);
    JobOptions o = kAllOn;
    o.dryRun = true;
    const FileReport r = PatchFile(dir / "game.smd", o);
    EXPECT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.format, ImageFormat::Interleaved);
    // One for each reference in PlainRom, including the one across the block boundary.
    EXPECT_EQ(r.result.portSwaps, 4);
    EXPECT_EQ(ReadFile(dir / "game.smd"), smd);
    EXPECT_EQ(testfs::Listing(dir.path()).size(), 1u);
}

// Whatever the name, a plain ROM is patched as one, even when its bytes would
// also pass for a copier image.
TEST(SmdJob, PlainRomNamedSmdIsPatchedAsPlain) {
    auto ambiguous = PlainRom();
    // Cuts the image to 512 + 2 * 16384 bytes, a length that fits a copier image. The reference at
    // 0xBFFC is lost, and the other three remain.
    ambiguous.resize(kSmdHeaderSize + 2 * kSmdBlockSize, 0x4E);
    ambiguous[8] = 0xAA;
    ambiguous[9] = 0xBB;
    // De-interleaved, the first block would read "SEGA" at 0x100 as well.
    const char sega[] = "SEGA";
    for (std::size_t i = 0; i < 4; ++i) {
        // The same mapping as in ToSmd: the four letters go to 0x2280, 0x280, 0x2281 and 0x281,
        // clear of the references.
        ambiguous[kSmdHeaderSize + (0x100 + i) / 2 + ((0x100 + i) % 2 == 0 ? 8192 : 0)] =
            static_cast<std::uint8_t>(sega[i]);
    }
    // Last, because the cut and the bytes written above make the earlier checksum stale.
    testrom::StoreCorrectChecksum(ambiguous);
    // Without this the test could pass on an image that was never ambiguous.
    ASSERT_TRUE(joyvert::LooksInterleaved(ambiguous.data(), ambiguous.size(), ambiguous.size()));

    std::vector<std::uint8_t> plain = PlainRom();
    for (std::vector<std::uint8_t>* rom : {&ambiguous, &plain}) {
        TempDir dir;
        WriteFile(dir / "game.smd", *rom);
        const FileReport r = PatchFile(dir / "game.smd", kAllOn);
        EXPECT_EQ(r.outcome, Outcome::Ok);
        EXPECT_EQ(r.format, ImageFormat::Plain);
        auto expected = *rom;
        gencart::PatchRom(expected, kAllOn.patch);
        EXPECT_EQ(ReadFile(dir / "game.smd"), expected);
    }
}

TEST(SmdJob, DamagedAndShortFilesSkippedUnchanged) {
    const auto smd = ToSmd(PlainRom(), CopierHeader(3));
    auto noSega = ToSmd(std::vector<std::uint8_t>(3 * kSmdBlockSize, 0x4E), CopierHeader(3));
    // Written into the raw file, so a job that wrongly patched these bytes as plain would change
    // them and be caught below.
    PutRef(noSega, 0x1000, 0x03);
    // The size must not exceed smd.size(), or the end iterator would be out of range.
    auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(smd.begin(), smd.begin() + size); };
    auto longer = smd;
    longer.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"one byte missing", cut(smd.size() - 1)},
        {"half a block missing", cut(smd.size() - kSmdBlockSize / 2)},
        {"header and half a block", cut(kSmdHeaderSize + kSmdBlockSize / 2)},
        {"header only", cut(kSmdHeaderSize)},
        {"one byte too many", longer},
        {"no SEGA once de-interleaved", noSega},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "game.smd", c.bytes);
        const FileReport r = PatchFile(dir / "game.smd", kAllOn);
        EXPECT_EQ(r.outcome, Outcome::Skip);
        EXPECT_EQ(r.skipReason, gencart::kRejectionText);
        EXPECT_EQ(ReportLineUtf8(r), std::string("[SKIP] game.smd - ") + gencart::kRejectionText);
        EXPECT_EQ(ReadFile(dir / "game.smd"), c.bytes);
        // A single entry means that a skipped file gets no backup and leaves no temporary file.
        EXPECT_EQ(testfs::Listing(dir.path()).size(), 1u);
    }
}
