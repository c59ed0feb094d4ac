/*
 * Checks the patcher that swaps controller port references in a ROM image and repairs its header
 * checksum, both in place. Small hand-made images pin down the rules: which images are accepted,
 * which bytes are summed, what counts as a reference and how the options combine. Larger sets of
 * images then go through both the engine and the plain reference, on separate copies, and must
 * give equal results and equal bytes. The kernel tests do the same with each scan loop the
 * processor can run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bench/plain_engine.h"
#include "gencart/gencart.h"
#include "gencart/scan_kernels.h"
#include "rom_fixture.h"

using gencart::PatchOptions;
using gencart::PatchResult;
using gencart::PatchRom;
using testrom::MakeRom;
using testrom::PutBytes;
using testrom::PutRef;

namespace {

// Uses EXPECT throughout, so one mismatch still shows the other fields. The image bytes are not
// part of a result; callers compare those themselves.
void ExpectSameResult(const PatchResult& a, const PatchResult& b) {
    EXPECT_EQ(a.success, b.success);
    EXPECT_EQ(a.looksLikeRom, b.looksLikeRom);
    EXPECT_EQ(a.portSwaps, b.portSwaps);
    EXPECT_EQ(a.checksumWasValid, b.checksumWasValid);
    EXPECT_EQ(a.checksumFixed, b.checksumFixed);
    EXPECT_EQ(a.oldChecksum, b.oldChecksum);
    EXPECT_EQ(a.newChecksum, b.newChecksum);
    EXPECT_EQ(a.modified, b.modified);
    EXPECT_EQ(a.message, b.message);
}

// The first flag asks for the port swap, the second for the checksum repair.
const PatchOptions kBoth{true, true};
const PatchOptions kSwapOnly{true, false};
const PatchOptions kSumOnly{false, true};
const PatchOptions kNeither{false, false};

}  // namespace

// The smallest accepted image is 514 bytes: the 0x200 bytes of header and one word to sum. At 513
// bytes the image is refused even with SEGA in its name.
TEST(EngineValidity, RejectsShortOrUnsignedImagesUntouched) {
    struct Case {
        const char* name;
        std::size_t size;
        bool sega;
        bool passes;
    } cases[] = {
        {"empty", 0, false, false},
        {"513 bytes", 513, true, false},
        {"514 bytes", 514, true, true},
        {"515 bytes", 515, true, true},
        {"no SEGA in console name", 4096, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rom = c.sega ? MakeRom(c.size) : std::vector<std::uint8_t>(c.size, 0x4E);
        // A reference takes four bytes, so of these sizes only 4096 has room for one. It shows
        // that a refused image keeps even a reference that would otherwise be swapped.
        if (c.size >= 0x204) PutRef(rom, 0x200, 0x03);
        const auto before = rom;
        const PatchResult r = PatchRom(rom, kBoth);
        EXPECT_EQ(r.looksLikeRom, c.passes);
        EXPECT_EQ(r.success, c.passes);
        if (!c.passes) {
            EXPECT_EQ(rom, before);
            EXPECT_EQ(r.message, gencart::kRejectionText);
            EXPECT_EQ(r.oldChecksum, 0);
            EXPECT_EQ(r.newChecksum, 0);
            EXPECT_EQ(r.portSwaps, 0);
            EXPECT_FALSE(r.modified);
        }
    }
}

// The field is the sixteen bytes from 0x100 to 0x10F, and SEGA must lie wholly inside it, in
// capitals. After twelve spaces it fills 0x10C to 0x10F and passes; from 0x10D it would end at
// 0x110 and fails.
TEST(EngineValidity, SegaAnywhereWithinConsoleNameField) {
    struct Case {
        std::size_t at;
        const char* text;
        bool passes;
    } cases[] = {
        {0x100, "SEGA GENESIS    ", true},
        {0x100, " SEGA MEGA DRIVE", true},
        {0x100, "SEGA 32X        ", true},
        {0x100, "            SEGA", true},  // ends on the field's last byte
        {0x100, "             SEG", false},
        {0x0FE, "SEGA", false},             // starts before the field
        {0x10D, "SEGA", false},             // runs past the field
        {0x100, "sega mega drive ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The spaces around the text cannot complete a SEGA that the case leaves cut off.
        std::vector<std::uint8_t> rom(1024, 0x20);
        std::memcpy(rom.data() + c.at, c.text, std::strlen(c.text));
        EXPECT_EQ(PatchRom(rom, kNeither).looksLikeRom, c.passes);
    }
}

// The sum adds big-endian 16-bit words from 0x200 on and keeps the low 16 bits. A lone last byte
// 0x56 counts as 0x5600, giving 0x6834 in the second case; 0xFFFF + 0x0002 leaves 0x0001; and 2000
// words of 0xFFFF leave 0xF830.
TEST(EngineSum, SmallImagesAndWrapAround) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> tail;  // bytes from 0x200 on
        std::uint16_t sum;
    } cases[] = {
        {"514: one word", {0x12, 0x34}, 0x1234},
        {"515: lone last byte is a high byte", {0x12, 0x34, 0x56}, 0x1234 + 0x5600},
        {"wraps modulo 2^16", {0xFF, 0xFF, 0x00, 0x02}, 0x0001},
        {"wraps many times", std::vector<std::uint8_t>(4000, 0xFF), static_cast<std::uint16_t>(2000u * 0xFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rom = MakeRom(0x200 + c.tail.size());
        std::copy(c.tail.begin(), c.tail.end(), rom.begin() + 0x200);
        const PatchResult r = PatchRom(rom, kSumOnly);
        EXPECT_EQ(r.newChecksum, c.sum);
        // The sum must be in the header as well as in the result.
        EXPECT_EQ(testrom::StoredChecksum(rom), c.sum);
    }
}

TEST(EngineSum, HeaderNeverEntersTheSum) {
    auto rom = MakeRom(0x400, 0);
    const std::uint16_t empty = PatchRom(rom, kSumOnly).newChecksum;
    for (std::size_t i = 0; i < 0x200; ++i) rom[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The fill above wiped the console name. Without SEGA the image would be refused and report a
    // sum of 0, which says nothing about the header.
    std::memcpy(rom.data() + 0x100, "SEGA", 4);
    EXPECT_EQ(PatchRom(rom, kSumOnly).newChecksum, empty);
}

// A reference is 00 A1 00 followed by 03, 05, 09 or 0B; 03 trades with 05 and 09 with 0B. In the
// overlapping case the try at the first byte fails on its fourth, which is itself the start of the
// real reference, so a scan that skipped all four bytes after a failure would miss it.
TEST(EngineScan, ReferencePatterns) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> run;
        std::vector<std::uint8_t> expected;
        int swaps;
    } cases[] = {
        {"port 1 data", {0, 0xA1, 0, 0x03}, {0, 0xA1, 0, 0x05}, 1},
        {"port 2 data", {0, 0xA1, 0, 0x05}, {0, 0xA1, 0, 0x03}, 1},
        {"port 1 control", {0, 0xA1, 0, 0x09}, {0, 0xA1, 0, 0x0B}, 1},
        {"port 2 control", {0, 0xA1, 0, 0x0B}, {0, 0xA1, 0, 0x09}, 1},
        {"other registers", {0, 0xA1, 0, 0x01, 0, 0xA1, 0, 0x07, 0, 0xA1, 0, 0x0D}, {0, 0xA1, 0, 0x01, 0, 0xA1, 0, 0x07, 0, 0xA1, 0, 0x0D}, 0},
        {"back to back", {0, 0xA1, 0, 0x03, 0, 0xA1, 0, 0x05}, {0, 0xA1, 0, 0x05, 0, 0xA1, 0, 0x03}, 2},
        {"overlapping start", {0, 0xA1, 0, 0, 0xA1, 0, 0x03}, {0, 0xA1, 0, 0, 0xA1, 0, 0x05}, 1},
        {"A1 without leading zero", {0x01, 0xA1, 0, 0x03}, {0x01, 0xA1, 0, 0x03}, 0},
        {"swapped byte cannot start a match", {0, 0xA1, 0, 0x03, 0xA1, 0, 0x05}, {0, 0xA1, 0, 0x05, 0xA1, 0, 0x05}, 1},
    };
    // A reference counts at either alignment, though the sum works in words.
    for (std::size_t start : {std::size_t{0x300}, std::size_t{0x301}}) {  // even and odd offsets
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(start));
            auto rom = MakeRom(0x400, 0x4E);
            std::copy(c.run.begin(), c.run.end(), rom.begin() + static_cast<std::ptrdiff_t>(start));
            const PatchResult r = PatchRom(rom, kSwapOnly);
            EXPECT_EQ(r.portSwaps, c.swaps);
            EXPECT_EQ(r.modified, c.swaps > 0);
            EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), rom.begin() + static_cast<std::ptrdiff_t>(start)));
        }
    }
}

TEST(EngineScan, ImageEnds) {
    {
        SCOPED_TRACE("reference ending on the last byte");
        auto rom = MakeRom(0x400);
        // The byte to rewrite is the last of the image, so the scan has to reach the very end.
        PutRef(rom, rom.size() - 4, 0x09);
        EXPECT_EQ(PatchRom(rom, kSwapOnly).portSwaps, 1);
        EXPECT_EQ(rom.back(), 0x0B);
    }
    {
        SCOPED_TRACE("00 A1 00 as the last three bytes");
        auto rom = MakeRom(0x400);
        // Three bytes of a reference with no room for the fourth: the scan must neither count it
        // nor look past the end.
        PutBytes(rom, rom.size() - 3, {0x00, 0xA1, 0x00});
        const auto before = rom;
        const PatchResult r = PatchRom(rom, kSwapOnly);
        EXPECT_EQ(r.portSwaps, 0);
        EXPECT_EQ(rom, before);
        EXPECT_EQ(r.message, gencart::kNoReferenceText);
    }
    {
        SCOPED_TRACE("reference at offset 0");
        auto rom = MakeRom(0x400);
        // The scan starts at the first byte of the image, not after the header as the sum does.
        PutRef(rom, 0, 0x05);
        EXPECT_EQ(PatchRom(rom, kSwapOnly).portSwaps, 1);
        EXPECT_EQ(rom[3], 0x03);
    }
}

TEST(EngineScan, ReferenceInsideHeaderLeavesSumAlone) {
    auto rom = MakeRom(0x400);
    // The swap changes offset 0x23, which is neither summed nor part of the checksum field. The
    // image is therefore modified while its checksum stays right and needs no repair.
    PutRef(rom, 0x20, 0x03);
    testrom::StoreCorrectChecksum(rom);
    const PatchResult r = PatchRom(rom, kBoth);
    EXPECT_EQ(r.portSwaps, 1);
    EXPECT_TRUE(r.modified);
    EXPECT_FALSE(r.checksumFixed);
    EXPECT_TRUE(r.checksumWasValid);
    EXPECT_EQ(r.newChecksum, r.oldChecksum);
    EXPECT_EQ(r.message, "OK");
}

// A reference whose last byte is a byte of the header checksum: the scan
// changes the stored value, and a requested repair must still leave the
// header holding the image sum.
TEST(EngineScan, ReferenceEndingInTheChecksumField) {
    // The field is at 0x18E and 0x18F. From 0x18B the reference ends on the high byte, and the
    // swap turns 0x0312 into 0x0512; from 0x18C it ends on the low byte, and 0x0009 becomes
    // 0x000B.
    struct Case {
        std::size_t at;     // where 00 A1 00 xx starts
        std::uint16_t sum;  // the image sum, stored as received
    } cases[] = {{0x18B, 0x0312}, {0x18C, 0x0009}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        auto rom = MakeRom(0x400, 0x00);
        // The first summed word carries the whole sum, which the assertion below confirms, so the
        // stored value is correct before the scan.
        rom[0x200] = static_cast<std::uint8_t>(c.sum >> 8);
        rom[0x201] = static_cast<std::uint8_t>(c.sum & 0xFF);
        PutBytes(rom, c.at, {0x00, 0xA1, 0x00});
        // This write supplies the fourth byte and so completes the reference.
        testrom::StoreChecksum(rom, c.sum);
        ASSERT_EQ(plain::Sum(rom), c.sum);

        auto swapped = rom;
        const PatchResult r = PatchRom(swapped, kBoth);
        EXPECT_EQ(r.portSwaps, 1);
        EXPECT_TRUE(r.checksumWasValid);
        // The old checksum is the one received, not the one the scan left behind. Old and new are
        // equal here, yet the repair counts as made because the header had to be written back.
        EXPECT_EQ(r.oldChecksum, c.sum);
        EXPECT_EQ(r.newChecksum, c.sum);
        EXPECT_EQ(testrom::StoredChecksum(swapped), c.sum);
        EXPECT_TRUE(r.checksumFixed);
        EXPECT_TRUE(r.modified);

        // Swap only: the header is left as the scan made it.
        auto swapOnly = rom;
        EXPECT_EQ(PatchRom(swapOnly, kSwapOnly).portSwaps, 1);
        EXPECT_NE(testrom::StoredChecksum(swapOnly), c.sum);
    }
}

TEST(EngineOptions, Combinations) {
    // The message about a missing reference appears only when a swap was asked for. A correct
    // checksum still gets repaired after a swap in the body, since the swap itself makes it wrong.
    struct Case {
        const char* name;
        PatchOptions opt;
        bool withRef;
        bool correctSum;
        int swaps;
        bool fixed;
        bool modified;
        const char* message;
    } cases[] = {
        {"both, no ref, correct sum", kBoth, false, true, 0, false, false, gencart::kNoReferenceText},
        {"both, no ref, wrong sum", kBoth, false, false, 0, true, true, gencart::kNoReferenceText},
        {"both, ref, correct sum", kBoth, true, true, 1, true, true, "OK"},
        {"sum only, wrong sum", kSumOnly, true, false, 0, true, true, "OK"},
        {"sum only, correct sum", kSumOnly, true, true, 0, false, false, "OK"},
        {"swap only, ref", kSwapOnly, true, false, 1, false, true, "OK"},
        {"swap only, no ref", kSwapOnly, false, true, 0, false, false, gencart::kNoReferenceText},
        {"neither, wrong sum", kNeither, true, false, 0, false, false, "OK"},
        {"neither, correct sum", kNeither, true, true, 0, false, false, "OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rom = MakeRom(0x1000);
        // The swapped byte is at 0x804, the high byte of a word, so going from 03 to 05 raises the
        // sum by 0x0200.
        if (c.withRef) PutRef(rom, 0x801, 0x03);
        testrom::StoreCorrectChecksum(rom);
        // An XOR with a value other than zero always gives a different checksum, whatever the
        // correct one is.
        if (!c.correctSum) testrom::StoreChecksum(rom, static_cast<std::uint16_t>(testrom::StoredChecksum(rom) ^ 0x5A5A));
        const auto before = rom;
        const std::uint16_t stored = testrom::StoredChecksum(rom);
        const PatchResult r = PatchRom(rom, c.opt);
        EXPECT_TRUE(r.success);
        // Validity describes the image as received, so a swap that spoils the sum does not change
        // it.
        EXPECT_EQ(r.checksumWasValid, c.correctSum);
        EXPECT_EQ(r.portSwaps, c.swaps);
        EXPECT_EQ(r.checksumFixed, c.fixed);
        EXPECT_EQ(r.modified, c.modified);
        EXPECT_EQ(r.modified, rom != before);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.oldChecksum, stored);
        if (c.opt.fixChecksum) {
            EXPECT_EQ(r.newChecksum, plain::Sum(rom));
            EXPECT_EQ(testrom::StoredChecksum(rom), r.newChecksum);
        } else {
            // With no repair asked for, the new checksum repeats the stored one, even when it is
            // wrong or a swap has made it so.
            EXPECT_EQ(r.newChecksum, stored);
            EXPECT_EQ(testrom::StoredChecksum(rom), stored);
        }
    }
}

TEST(EngineScan, SwapIsItsOwnInverse) {
    std::mt19937 rng(7);
    auto rom = MakeRom(0x2000);
    // Steps run from 37 to 86 bytes, so no reference overwrites another.
    for (std::size_t at = 0x10; at + 4 < rom.size(); at += 37 + rng() % 50) PutRef(rom, at, (rng() & 1) ? 0x03 : 0x0B);
    const auto original = rom;
    const PatchResult first = PatchRom(rom, kSwapOnly);
    const PatchResult second = PatchRom(rom, kSwapOnly);
    // Guards against an empty success: two runs that swap nothing would also restore the original.
    EXPECT_GT(first.portSwaps, 10);
    EXPECT_EQ(first.portSwaps, second.portSwaps);
    EXPECT_EQ(rom, original);
}

// Random images dense in near-misses, every option combination, against the
// literal reference: same fields, same bytes.
TEST(EngineDifferential, RandomImagesMatchReference) {
    // A fixed seed gives the same images on each run, so a reported iteration can be repeated.
    std::mt19937 rng(12345);
    const std::uint8_t alphabet[] = {0x00, 0xA1, 0x03, 0x05, 0x09, 0x0B, 0x01, 0x07, 0xFF};
    for (int iter = 0; iter < 600; ++iter) {
        // Sizes from 500 to 3499 fall on both sides of the 514-byte minimum.
        const std::size_t size = 500 + rng() % 3000;
        std::vector<std::uint8_t> img(size);
        const bool dense = iter % 2 == 0;
        for (auto& b : img) b = dense ? alphabet[rng() % sizeof alphabet] : static_cast<std::uint8_t>(rng());
        // An offset of 0 to 12 keeps SEGA inside the name field. About one image in eight goes
        // without, so refusals are compared too.
        if (size >= 0x110 && rng() % 8 != 0) std::memcpy(img.data() + 0x100 + rng() % 13, "SEGA", 4);
        if (rng() % 3 == 0 && size >= 514) testrom::StoreCorrectChecksum(img);
        for (const PatchOptions& opt : {kBoth, kSwapOnly, kSumOnly, kNeither}) {
            auto a = img;
            auto b = img;
            const PatchResult got = PatchRom(a, opt);
            const PatchResult want = plain::PatchRom(b, opt);
            SCOPED_TRACE("iteration " + std::to_string(iter) + " size " + std::to_string(size));
            ExpectSameResult(got, want);
            // Stops at the first image whose bytes differ, after its result fields have been
            // reported.
            ASSERT_EQ(a, b);
        }
    }
}

// Each inner loop the processor can run (the portable one included), on
// images whose lengths walk across the loops' block boundaries and whose
// bytes are dense in matches and near-misses, against the literal reference.
TEST(EngineKernels, EveryKernelMatchesReference) {
    const std::vector<gencart::internal::ScanKernel> kernels = gencart::internal::UsableKernels();
    // With no kernels the loops below would pass without testing anything.
    ASSERT_FALSE(kernels.empty());
    std::vector<std::size_t> sizes;
    // Two hundred lengths in a row, 514 to 713, leave a block loop with many different remainders,
    // odd ones included.
    for (std::size_t s = 514; s < 514 + 200; ++s) sizes.push_back(s);
    for (std::size_t s : {4096, 4097, 4099, 65536 + 61, 65536 + 67}) sizes.push_back(s);
    std::mt19937 rng(99);
    const std::uint8_t alphabet[] = {0x00, 0xA1, 0x03, 0x05, 0x09, 0x0B, 0x01, 0x4E};
    // Each size comes up twice: n / 2 picks it and the parity of n picks the ending, so n = 0 and
    // n = 1 both use 514 bytes.
    for (std::size_t n = 0; n < 2 * sizes.size(); ++n) {
        const std::size_t size = sizes[n / 2];
        std::vector<std::uint8_t> img(size);
        for (auto& b : img) b = alphabet[rng() % sizeof alphabet];
        // Written after the random fill, so no image is refused before the kernel gets to work.
        std::memcpy(img.data() + 0x100, "SEGA", 4);
        // The image's end in both ways: a reference on the last byte, and a
        // match cut short by the end.
        if (n % 2 == 0) PutRef(img, size - 4, 0x0B);
        else PutBytes(img, size - 3, {0x00, 0xA1, 0x00});
        for (const auto& kernel : kernels) {
            for (const PatchOptions& opt : {kBoth, kSwapOnly, kSumOnly, kNeither}) {
                SCOPED_TRACE(std::string(kernel.name) + ", size " + std::to_string(size));
                auto a = img;
                auto b = img;
                ExpectSameResult(gencart::internal::PatchRomWith(kernel, a, opt), plain::PatchRom(b, opt));
                ASSERT_EQ(a, b);
            }
        }
    }
}

// One reference at every offset across the end of the header and the first
// blocks: the rewritten byte lands in the header, on the first summed word,
// and on either side of each block edge.
TEST(EngineKernels, SingleReferenceAtEveryOffset) {
    for (const auto& kernel : gencart::internal::UsableKernels()) {
        // The rewritten byte is three past the start: 0x1FC puts it on the last header byte, 0x1FD
        // on the first summed one.
        for (std::size_t at = 0x1F0; at < 0x2C0; ++at) {
            SCOPED_TRACE(std::string(kernel.name) + ", reference at " + std::to_string(at));
            auto rom = MakeRom(0x300);
            // Odd starts rewrite a high byte, 09 to 0B, and raise the sum by 0x0200; even starts
            // rewrite a low byte, 05 to 03, and lower it by 2. A sum taken from the bytes before
            // the swap would show up either way.
            PutRef(rom, at, at % 2 ? 0x09 : 0x05);
            auto want = rom;
            const PatchResult expected = plain::PatchRom(want, kBoth);
            ExpectSameResult(gencart::internal::PatchRomWith(kernel, rom, kBoth), expected);
            ASSERT_EQ(rom, want);
        }
    }
}

// Calls the kernel's sum directly, so it also meets lengths that the patcher would refuse. Up to
// 0x200 bytes there is nothing to sum and the answer is 0; at 0x201 the single body byte counts as
// a high byte.
TEST(EngineKernels, SumMatchesPlainSumForEveryLength) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> img(1200);
    for (auto& b : img) b = static_cast<std::uint8_t>(rng());
    for (const auto& kernel : gencart::internal::UsableKernels()) {
        for (std::size_t size = 0; size <= img.size(); ++size) {
            // A copy of exactly this length, so what lies past its end is not the rest of the
            // image.
            const std::vector<std::uint8_t> part(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(size));
            ASSERT_EQ(kernel.sum(part.data(), size), size <= 0x200 ? 0 : plain::Sum(part))
                << kernel.name << ", size " << size;
        }
    }
}
