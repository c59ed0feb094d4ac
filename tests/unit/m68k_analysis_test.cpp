// The controller analysis and the both-players rewrite on small hand-made
// ROMs: what is found, what is rewritten, what is left alone and why, and
// that the rewrite with the swap gives back the original on a second pass.
// The assembled and compiled test cartridges are checked end to end in
// tests/cli and in an emulator in tests/emu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "gencart/gencart.h"
#include "jobs/controller_report.h"
#include "m68k/analyze.h"

namespace {

constexpr std::uint32_t kCode = 0x200;   // where the reset vector points
constexpr std::uint32_t kOther = 0x300;  // a second routine, or bytes never reached
constexpr std::uint32_t kRomSize = 0x400;

void PutWords(std::vector<std::uint8_t>& rom, std::uint32_t at, const std::vector<std::uint16_t>& words) {
    for (std::uint16_t w : words) {
        rom[at++] = static_cast<std::uint8_t>(w >> 8);
        rom[at++] = static_cast<std::uint8_t>(w);
    }
}

std::vector<std::uint8_t> MakeRom(const std::vector<std::uint16_t>& code, const std::vector<std::uint16_t>& other,
                                  std::uint32_t reset = kCode) {
    std::vector<std::uint8_t> rom(kRomSize, 0);
    PutWords(rom, 0, {0x00FF, 0xFE00});  // stack pointer
    PutWords(rom, 4, {static_cast<std::uint16_t>(reset >> 16), static_cast<std::uint16_t>(reset)});
    const char sega[] = "SEGA MEGA DRIVE ";
    std::copy(sega, sega + 16, rom.begin() + 0x100);
    PutWords(rom, kCode, code);
    PutWords(rom, kOther, other);
    return rom;
}

// The file job's --both-players: rewrites into the image, then the swap alone.
std::vector<std::uint8_t> BothPlayers(std::vector<std::uint8_t> image) {
    const m68k::Analysis a = m68k::Analyze(image.data(), image.size());
    EXPECT_TRUE(m68k::ApplyRewrites(image.data(), image.size(), a.rewrites));
    gencart::PatchOptions options;
    options.swapPorts = true;
    gencart::PatchRom(image, options);
    return image;
}

std::string Hex(const std::uint8_t* p, std::size_t n) { return joyvert::HexBytes(p, n); }

struct Case {
    const char* name;
    std::vector<std::uint16_t> code;   // at kCode
    std::vector<std::uint16_t> other;  // at kOther
    const char* verdict;
    // Each rewrite: address, old bytes, new bytes.
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> rewrites;
    std::size_t leftAlone;
};

// Encodings used below (68000):
//   43F9 00A1 0003  lea $A10003,a1      41F9 ....  lea ...,a0     47F9 .... lea ...,a3
//   5449 addq.w #2,a1   5549 subq.w #2,a1   1011 move.b (a1),d0   1211 move.b (a1),d1
//   1210 move.b (a0),d1   302F 0004 move.w 4(sp),d0   D080 add.l d0,d0
//   2040 movea.l d0,a0   D1FC imm adda.l #imm,a0   207C imm movea.l #imm,a0   91C0 suba.l d0,a0
//   D0C0 adda.w d0,a0   90C0 suba.w d0,a0   D1C0 adda.l d0,a0   1230 0000 move.b 0(a0,d0.w),d1
//   6100 disp bsr.w   4E93 jsr (a3)   4E75 rts   60FE bra.s to itself   2242 movea.l d2,a1   7400 moveq #0,d2
const std::vector<Case> kCases = {
    {"absolute addresses for both pads",
     {0x1039, 0x00A1, 0x0003, 0x1239, 0x00A1, 0x0005, 0x60FE}, {},
     "both players kept", {}, 0},
    {"base plus two",
     {0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x60FE}, {},
     "player 2 would read the expansion port after the swap (1 place)", {{0x208, "54 49", "55 49"}}, 0},
    {"second pad's base minus two",
     {0x43F9, 0x00A1, 0x0005, 0x1011, 0x5549, 0x1211, 0x60FE}, {},
     "player 1 would read the version register after the swap (1 place)", {{0x208, "55 49", "54 49"}}, 0},
    {"index times two plus base, as gcc makes it",
     {0x302F, 0x0004, 0xD080, 0x2040, 0xD1FC, 0x00A1, 0x0003, 0x1210, 0x60FE}, {},
     "player 2 would read the expansion port after the swap (1 place)",
     {{0x206, "20 40 D1 FC 00 A1 00 03", "20 7C 00 A1 00 03 91 C0"}}, 0},
    {"the turned-round form goes back",
     {0x302F, 0x0004, 0xD080, 0x207C, 0x00A1, 0x0005, 0x91C0, 0x1210, 0x60FE}, {},
     "player 1 would read the version register after the swap (1 place)",
     {{0x206, "20 7C 00 A1 00 05 91 C0", "20 40 D1 FC 00 A1 00 05"}}, 0},
    {"lea then adda.w of the index",
     {0x302F, 0x0004, 0x41F9, 0x00A1, 0x0003, 0xD0C0, 0x1210, 0x60FE}, {},
     "player 2 would read the expansion port after the swap (1 place)", {{0x20A, "D0 C0", "90 C0"}}, 0},
    {"movea.l # then adda.l of the index has no same-length twin",
     {0x302F, 0x0004, 0x207C, 0x00A1, 0x0003, 0xD1C0, 0x1210, 0x60FE}, {},
     "player 2 would read the expansion port after the swap (1 place)", {}, 1},
    {"an index added by the addressing mode is left alone",
     {0x302F, 0x0004, 0x41F9, 0x00A1, 0x0003, 0x1230, 0x0000, 0x60FE}, {},
     "player 2 would read the expansion port after the swap (1 place)", {}, 1},
    {"a base register changed by a call is not trusted after it",
     {0x43F9, 0x00A1, 0x0003, 0x1011, 0x6100, 0x00F6, 0x5449, 0x1211, 0x60FE}, {0x2242, 0x4E75},
     "both players kept", {}, 0},
    {"a call that leaves the base alone keeps it",
     {0x43F9, 0x00A1, 0x0003, 0x6100, 0x00F8, 0x5449, 0x1211, 0x60FE}, {0x1011, 0x7400, 0x4E75},
     "player 2 would read the expansion port after the swap (1 place)", {{0x20A, "54 49", "55 49"}}, 0},
    {"a base loaded by the callee",
     {0x6100, 0x00FE, 0x1011, 0x5449, 0x1211, 0x60FE}, {0x43F9, 0x00A1, 0x0003, 0x4E75},
     "player 2 would read the expansion port after the swap (1 place)", {{0x206, "54 49", "55 49"}}, 0},
    {"a routine called through a register loaded with its address",
     {0x47F9, 0x0000, 0x0300, 0x4E93, 0x60FE}, {0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x4E75},
     "player 2 would read the expansion port after the swap (1 place)", {{0x308, "54 49", "55 49"}}, 0},
    {"a register that moves on in a loop is unknown",
     {0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x60FA}, {},
     "cannot tell whether both players are kept (1 place the analysis cannot follow)", {}, 0},
    {"look-alike bytes never reached stay as they are",
     {0x60FE}, {0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x4E75},
     "no controller access in the code reached", {}, 0},
};

TEST(ControllerAnalysis, FindsRewritesAndRoundTripsEachForm) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> rom = MakeRom(c.code, c.other);
        const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
        EXPECT_EQ(a.unsure.size(), c.leftAlone);
        ASSERT_EQ(a.rewrites.size(), c.rewrites.size());
        for (std::size_t i = 0; i < c.rewrites.size(); ++i) {
            const m68k::Rewrite& w = a.rewrites[i];
            EXPECT_EQ(w.address, std::get<0>(c.rewrites[i]));
            EXPECT_EQ(Hex(w.before.data(), w.length), std::get<1>(c.rewrites[i]));
            EXPECT_EQ(Hex(w.after.data(), w.length), std::get<2>(c.rewrites[i]));
        }
        EXPECT_EQ(joyvert::MakeControllerReport(a, false).verdict, c.verdict);

        const std::vector<std::uint8_t> once = BothPlayers(rom);
        EXPECT_EQ(BothPlayers(once), rom) << "a second pass does not give back the original";
        // After the rewrite, nothing the swap would lose is left (unless a place was left alone).
        if (c.leftAlone == 0) {
            const m68k::Analysis after = m68k::Analyze(once.data(), once.size());
            for (const m68k::PortAccess& p : after.accesses) {
                // The rewritten image's pads are those of the original, swapped.
                bool found = false;
                for (const m68k::PortAccess& q : a.accesses) {
                    if (q.address != p.address) continue;
                    found = true;
                    EXPECT_EQ(p.target, m68k::SwappedAddress(q.target)) << std::hex << p.address;
                }
                EXPECT_TRUE(found);
            }
        }
    }
}

// What the swap alone does on each shape, and what --both-players makes of it:
// a rewrite only where the swap loses a player and every path through the
// changed code is known. Each rewritten image, swapped, reaches the other
// pad wherever the original reached one, and a second pass gives back every
// byte. Assembled with m68k-linux-gnu-as from the lines quoted.
struct Shape {
    const char* name;
    std::vector<std::uint16_t> code;   // at kCode
    std::vector<std::uint16_t> other;  // at kOther: a routine, or the handler of trap #0
    bool trapToOther;
    m68k::PlainVerdict verdict;
    std::size_t rewrites;
};

const std::vector<Shape> kShapes = {
    // loop: lea $A10003,a1; bsr read; addq.w #2,a1; bsr read; bra loop / read: move.b (a1),d0; rts
    {"the sample-code loop, one routine called with either base",
     {0x43F9, 0x00A1, 0x0003, 0x6100, 0x00F8, 0x5449, 0x6100, 0x00F2, 0x60EE}, {0x1011, 0x4E75}, false,
     m68k::PlainVerdict::Lost, 1},
    // ... lea 2(a1),a1 ...
    {"the loop stepping with lea 2(a1),a1",
     {0x43F9, 0x00A1, 0x0003, 0x6100, 0x00F8, 0x43E9, 0x0002, 0x6100, 0x00F0, 0x60EC}, {0x1011, 0x4E75}, false,
     m68k::PlainVerdict::Lost, 1},
    // ... adda.w #2,a1 ...
    {"the loop stepping with adda.w #2,a1",
     {0x43F9, 0x00A1, 0x0003, 0x6100, 0x00F8, 0xD2FC, 0x0002, 0x6100, 0x00F0, 0x60EC}, {0x1011, 0x4E75}, false,
     m68k::PlainVerdict::Lost, 1},
    // lea $A10003,a1; move.b (a1),d0; addq.w #2,a1; movem.l d0/a1,-(sp); bsr clob; movem.l (sp)+,d0/a1;
    // move.b (a1),d1 / clob: lea $FF0000,a1; rts
    {"a base saved with movem around a call that changes the register",
     {0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x48E7, 0x8040, 0x6100, 0x00F0, 0x4CDF, 0x0201, 0x1211, 0x60E6},
     {0x43F9, 0x00FF, 0x0000, 0x4E75}, false, m68k::PlainVerdict::Lost, 1},
    // lea $A10001,a1; moveq #2,d1; adda.w d1,a1; move.b (a1),d0; addq.w #2,a1; move.b (a1),d0
    {"a base from the version register: no port address, the swap leaves both players as they were",
     {0x43F9, 0x00A1, 0x0001, 0x7202, 0xD2C1, 0x1011, 0x5449, 0x1011, 0x60EE}, {}, false,
     m68k::PlainVerdict::Kept, 0},
    // lea $A10003,a1; move.b (a1),d0; trap #0; addq.w #2,a1; move.b (a1),d0 / handler: lea $FF0000,a1; rte
    {"a trap whose handler loads RAM into the base",
     {0x43F9, 0x00A1, 0x0003, 0x1011, 0x4E40, 0x5449, 0x1011, 0x60F0}, {0x43F9, 0x00FF, 0x0000, 0x4E73}, true,
     m68k::PlainVerdict::Kept, 0},
    // ... / handler: moveq #0,d1; rte
    {"a trap whose handler leaves the base alone",
     {0x43F9, 0x00A1, 0x0003, 0x1011, 0x4E40, 0x5449, 0x1011, 0x60F0}, {0x7200, 0x4E73}, true,
     m68k::PlainVerdict::Lost, 1},
    // lea $A10003,a1; lea $300,a0; tst.b d3; beq.s 1f; lea $308,a0; 1: jsr (a0); addq.w #2,a1; move.b (a1),d0
    // $300: move.b (a1),d0; rts   $308: lea $FF0000,a1; rts
    {"jsr (a0) with two targets, one of which loads RAM into the base",
     {0x43F9, 0x00A1, 0x0003, 0x41F9, 0x0000, 0x0300, 0x4A03, 0x6706, 0x41F9, 0x0000, 0x0308, 0x4E90, 0x5449, 0x1011,
      0x60E2},
     {0x1011, 0x4E75, 0x0000, 0x0000, 0x43F9, 0x00FF, 0x0000, 0x4E75}, false, m68k::PlainVerdict::Unsure, 0},
    // lea $A10003,a1; move.b (a1),d0; movea.l $FF0010,a0; jsr (a0); addq.w #2,a1; move.b (a1),d0
    {"a base kept across a call to an unknown routine",
     {0x43F9, 0x00A1, 0x0003, 0x1011, 0x2079, 0x00FF, 0x0010, 0x4E90, 0x5449, 0x1011, 0x60EA}, {}, false,
     m68k::PlainVerdict::Unsure, 0},
    // lea $A10003,a0; move.b (a0),d0; bsr print; .ascii "THE END!"; lea $A10005,a0; move.b (a0),d0
    // print: movea.l (sp)+,a1; addq.l #8,a1; jmp (a1)
    {"text after a call whose routine pops its return address",
     {0x41F9, 0x00A1, 0x0003, 0x1010, 0x6100, 0x00F6, 0x5448, 0x4520, 0x454E, 0x4421, 0x41F9, 0x00A1, 0x0005, 0x1010,
      0x60E2},
     {0x225F, 0x5089, 0x4ED1}, false, m68k::PlainVerdict::Unsure, 0},
    // moveq #0,d2; 1: movea.l d2,a0; adda.l d2,a0; adda.l #$A10003,a0; move.b (a0),d0; addq.l #1,d2;
    // cmpi.l #2,d2; bne.s 1b
    {"gcc's pad address from its number, in a loop over both pads",
     {0x7400, 0x2042, 0xD1C2, 0xD1FC, 0x00A1, 0x0003, 0x1010, 0x5282, 0x0C82, 0x0000, 0x0002, 0x66EA, 0x60E6}, {},
     false, m68k::PlainVerdict::Lost, 1},
    // the same with movea.w d2,a0; adda.w d2,a0
    {"gcc's pad address from a word-sized number",
     {0x7400, 0x3042, 0xD0C2, 0xD1FC, 0x00A1, 0x0003, 0x1010, 0x5242, 0x0C42, 0x0002, 0x66EC, 0x60E8}, {}, false,
     m68k::PlainVerdict::Lost, 1},
    // move.w $FF0004,d0; andi.w #1,d0; add.w d0,d0; move.w jobs(pc,d0.w),d0; jsr jobs(pc,d0.w); bra loop
    // jobs: dc.w r1-jobs, r2-jobs / r1: lea $A10003,a1; move.b (a1),d0; addq.w #2,a1; move.b (a1),d1; rts / r2: rts
    {"pad code reached only through a table of offsets bounded by andi",
     {0x3039, 0x00FF, 0x0004, 0x0240, 0x0001, 0xD040, 0x303B, 0x0008, 0x4EBB, 0x0004, 0x60EA, 0x0004, 0x0012, 0x43F9,
      0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x4E75, 0x4E75},
     {}, false, m68k::PlainVerdict::Lost, 1},
    // move.w $FF0004,d0; cmpi.w #1,d0; bhi loop; lsl.w #2,d0; movea.l jobs(pc,d0.w),a0; jsr (a0); bra loop
    // jobs: dc.l r2, r1 / the same routines
    {"pad code reached only through a table of addresses bounded by cmpi and bhi",
     {0x3039, 0x00FF, 0x0004, 0x0C40, 0x0001, 0x62F4, 0xE548, 0x207B, 0x0006, 0x4E90, 0x60EA, 0x0000, 0x022C, 0x0000,
      0x021E, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x4E75, 0x4E75},
     {}, false, m68k::PlainVerdict::Lost, 1},
    // loop: cmpi.b #1,$FF0004; bhi loop; moveq #0,d0; move.b $FF0004,d0; add.l d0,d0;
    // move.w jobs(pc,d0.l),d0; jsr jobs(pc,d0.w); bra loop / jobs and routines as above.
    // A switch on a variable: the loss is in one case, which may never run.
    {"a loss only in a case of a switch on a byte variable",
     {0x0C39, 0x0001, 0x00FF, 0x0004, 0x62F6, 0x7000, 0x1039, 0x00FF, 0x0004, 0xD080, 0x303B, 0x0808, 0x4EBB, 0x0004,
      0x60E2, 0x0004, 0x0012, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x4E75, 0x4E75},
     {}, false, m68k::PlainVerdict::Unsure, 0},
    // the bound compares another variable than the one loaded: the table is not followed
    {"a table whose bound is on another variable is not followed",
     {0x0C39, 0x0001, 0x00FF, 0x0006, 0x62F6, 0x7000, 0x1039, 0x00FF, 0x0004, 0xD080, 0x303B, 0x0808, 0x4EBB, 0x0004,
      0x60E2, 0x0004, 0x0012, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x4E75, 0x4E75},
     {}, false, m68k::PlainVerdict::Unsure, 0},
    // loop: move.b $FF0004,d1; cmpi.b #1,d1; bhi loop; moveq #0,d0; move.b d1,d0; add.l d0,d0; then as above
    {"a loss only in a case of a switch on the low byte of a register",
     {0x1239, 0x00FF, 0x0004, 0x0C01, 0x0001, 0x62F4, 0x7000, 0x1001, 0xD080, 0x303B, 0x0808, 0x4EBB, 0x0004, 0x60E4,
      0x0004, 0x0012, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x4E75, 0x4E75},
     {}, false, m68k::PlainVerdict::Unsure, 0},
    // loop: move.l $FF0004,d0; add.l d0,d0; addi.l #$A10003,d0; movea.l d0,a0; move.b (a0),d1; bra loop
    // (d0 and the condition codes are written again before they are read)
    {"addi.l on an index, the data register dead after it",
     {0x2039, 0x00FF, 0x0004, 0xD080, 0x0680, 0x00A1, 0x0003, 0x2040, 0x1210, 0x60EC}, {}, false,
     m68k::PlainVerdict::Lost, 1},
    // ... move.b (a0),d1; move.w d0,$FF0010; bra loop
    {"addi.l on an index, the data register read after it",
     {0x2039, 0x00FF, 0x0004, 0xD080, 0x0680, 0x00A1, 0x0003, 0x2040, 0x1210, 0x33C0, 0x00FF, 0x0010, 0x60E6}, {},
     false, m68k::PlainVerdict::Lost, 0},
    // ... movea.l d0,a0; move.b (a0),d1; bcs loop; bra loop: the carry addi.l set is read
    {"addi.l on an index, the condition codes read after it",
     {0x2039, 0x00FF, 0x0004, 0xD080, 0x0680, 0x00A1, 0x0003, 0x2040, 0x4E71, 0x65EA, 0x1210, 0x60E6}, {}, false,
     m68k::PlainVerdict::Lost, 0},
    // loop: bsr.s pad; move.w d0,$FF0010; bra.s loop; nop / pad: move.l $FF0004,d0; add.l d0,d0;
    // addi.l #$A10003,d0; movea.l d0,a0; move.b (a0),d1; rts: the caller reads d0
    {"addi.l on an index in a routine whose caller reads the data register",
     {0x610A, 0x33C0, 0x00FF, 0x0010, 0x60F6, 0x4E71, 0x2039, 0x00FF, 0x0004, 0xD080, 0x0680, 0x00A1, 0x0003, 0x2040,
      0x1210, 0x4E75},
     {}, false, m68k::PlainVerdict::Lost, 0},
    // loop: bsr.s pad; moveq #0,d0; bra.s loop / the same routine: dead in its only caller
    {"addi.l on an index in a routine whose caller writes the data register first",
     {0x6104, 0x7000, 0x60FA, 0x2039, 0x00FF, 0x0004, 0xD080, 0x0680, 0x00A1, 0x0003, 0x2040, 0x1210, 0x4E75}, {},
     false, m68k::PlainVerdict::Lost, 1},
    // loop: move.l $FF0004,d0; lea $A10003,a0; adda.l d0,a0; adda.l d0,a0; move.b (a0),d1; bra loop
    // (turning one adda round would cancel the index: both pads on one port)
    {"the index added twice after lea is left alone",
     {0x2039, 0x00FF, 0x0004, 0x41F9, 0x00A1, 0x0003, 0xD1C0, 0xD1C0, 0x1210, 0x60EC}, {}, false,
     m68k::PlainVerdict::Lost, 0},
    // bsr clear; loop: lea $A10003,a1; move.b (a1),d0; addq.w #2,a1; move.b (a1),d1; bra loop
    // clear: move.l (sp),d0; movea.l #$FFE000,sp; move.l d0,-(sp); rts (start-up code that moves the stack)
    {"a routine that moves the stack and takes its return address along comes back",
     {0x6100, 0x00FE, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x60F2}, {0x2017, 0x2E7C, 0x00FF, 0xE000, 0x2F00, 0x4E75},
     false, m68k::PlainVerdict::Lost, 1},
    // ... clear: move.l (sp),d0; movea.l #$FFE000,sp; move.l d1,-(sp); rts: it returns somewhere else
    {"a routine that moves the stack and pushes something else does not",
     {0x6100, 0x00FE, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x60F2}, {0x2017, 0x2E7C, 0x00FF, 0xE000, 0x2F01, 0x4E75},
     false, m68k::PlainVerdict::Unsure, 0},
    // ... clear: move.l (sp),d0; rts: the return address read where it is (to read what follows the call)
    {"a routine that reads its return address and leaves the stack is not trusted to come back",
     {0x6100, 0x00FE, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x60F2}, {0x2017, 0x4E75}, false,
     m68k::PlainVerdict::Unsure, 0},
    // loop: movea.l #$A10003,a2; lea $300,a3; jsr (a3); jsr (a3); move.b (a2),d0; move.b 2(a2),d1; bra loop
    // $300: rts. The second jsr (a3) is known only once the first one is followed.
    {"a base kept across two calls through a register the first call leaves alone",
     {0x247C, 0x00A1, 0x0003, 0x47F9, 0x0000, 0x0300, 0x4E93, 0x4E93, 0x1012, 0x122A, 0x0002, 0x60EA}, {0x4E75},
     false, m68k::PlainVerdict::Lost, 1},
    // lea $A10003,a1; move.l a1,$FF0010; move.b (a1),d0
    {"a port address kept in RAM",
     {0x43F9, 0x00A1, 0x0003, 0x23C9, 0x00FF, 0x0010, 0x1011, 0x60F0}, {}, false, m68k::PlainVerdict::Unsure, 0},
    // lea $A10009,a0; move.b #$40,(a0); addq.w #2,a0 (twice more); move.b $A10003,d0; move.b $A10005,d1
    {"one value stored to the three control registers through a stepped base",
     {0x41F9, 0x00A1, 0x0009, 0x10BC, 0x0040, 0x5448, 0x10BC, 0x0040, 0x5448, 0x10BC, 0x0040, 0x1039, 0x00A1, 0x0003,
      0x1239, 0x00A1, 0x0005, 0x60DC},
     {}, false, m68k::PlainVerdict::Kept, 2},
    // move.b #$40,$A10009; move.b #$40,$A1000B; then both pads through a base from the version register.
    // The swap leaves the players as they were (the control registers get their value either way);
    // the rewrites move the pads' reads along with the control stores, so that the pads trade places.
    {"one value stored to both control registers: their order does not matter",
     {0x13FC, 0x0040, 0x00A1, 0x0009, 0x13FC, 0x0040, 0x00A1, 0x000B, 0x43F9, 0x00A1, 0x0001, 0x5449, 0x1011, 0x5449,
      0x1011, 0x60E0},
     {}, false, m68k::PlainVerdict::Kept, 2},
};

TEST(ControllerAnalysis, TellsWhatTheSwapDoesAndRewritesOnlyWhatIsKnown) {
    for (const Shape& c : kShapes) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> rom = MakeRom(c.code, c.other);
        if (c.trapToOther) PutWords(rom, 32 * 4, {0, static_cast<std::uint16_t>(kOther)});
        const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
        EXPECT_EQ(static_cast<int>(a.verdict), static_cast<int>(c.verdict));
        EXPECT_EQ(a.rewrites.size(), c.rewrites);
        const joyvert::ControllerReport report = joyvert::MakeControllerReport(a, false);
        EXPECT_EQ(joyvert::LosesPlayer(report), c.verdict == m68k::PlainVerdict::Lost);
        EXPECT_EQ(joyvert::PlayersUnsure(report), c.verdict == m68k::PlainVerdict::Unsure);
        if (c.verdict == m68k::PlainVerdict::Unsure) {
            EXPECT_FALSE(a.doubts.empty());
        }

        const std::vector<std::uint8_t> once = BothPlayers(rom);
        EXPECT_EQ(BothPlayers(once), rom) << "a second pass does not give back the original";
        // Rewrites stay inside the code reached: the text after a call is text.
        for (const m68k::Rewrite& w : a.rewrites) EXPECT_LT(w.address, kOther);
        if (c.rewrites == 0) continue;
        const m68k::Analysis after = m68k::Analyze(once.data(), once.size());
        for (const m68k::PortAccess& q : a.accesses) {
            if (!m68k::IsPadPort(q.target)) continue;
            bool found = false;
            for (const m68k::PortAccess& p : after.accesses)
                found = found || (p.address == q.address && p.target == m68k::SwappedAddress(q.target));
            EXPECT_TRUE(found) << std::hex << q.address << " no longer reaches the other pad";
        }
    }
}

// The cases of a switch on a variable are followed when the code bounds the
// variable itself: the pad code in a case is read (its accesses are listed and
// the doubt names the switch), but a loss there is "cannot tell", since the
// case may never run. A bound on another variable leaves the table unread.
TEST(ControllerAnalysis, SwitchOnAVariableIsReadButItsLossIsUnsure) {
    struct Switch {
        const char* name;
        std::uint16_t boundAddress;  // low word of the variable cmpi.b bounds
        bool followed;
    };
    for (const Switch& c : std::vector<Switch>{{"bound on the variable loaded", 0x0004, true},
                                               {"bound on another variable", 0x0006, false}}) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> rom =
            MakeRom({0x0C39, 0x0001, 0x00FF, c.boundAddress, 0x62F6, 0x7000, 0x1039, 0x00FF, 0x0004, 0xD080, 0x303B,
                     0x0808, 0x4EBB, 0x0004, 0x60E2, 0x0004, 0x0012, 0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211,
                     0x4E75, 0x4E75},
                    {});
        const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
        EXPECT_EQ(a.verdict, m68k::PlainVerdict::Unsure);
        EXPECT_TRUE(a.rewrites.empty());
        const bool readsPad = std::any_of(a.accesses.begin(), a.accesses.end(),
                                          [](const m68k::PortAccess& p) { return p.address == 0x228 && p.read; });
        EXPECT_EQ(readsPad, c.followed);
        const bool namesSwitch = std::any_of(a.doubts.begin(), a.doubts.end(), [](const m68k::Unsure& d) {
            return d.address == 0x218 && d.reason.find("switch") != std::string::npos;
        });
        EXPECT_EQ(namesSwitch, c.followed);
    }
}

TEST(ControllerAnalysis, UnreachedLookAlikesGetOnlyTheSwap) {
    const std::vector<std::uint8_t> rom =
        MakeRom({0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x60FE},
                {0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x2040, 0xD1FC, 0x00A1, 0x0003});
    const std::vector<std::uint8_t> both = BothPlayers(rom);
    std::vector<std::uint8_t> plain = rom;
    gencart::PatchOptions options;
    options.swapPorts = true;
    gencart::PatchRom(plain, options);
    EXPECT_NE(both, plain);  // the reached code was rewritten
    EXPECT_TRUE(std::equal(both.begin() + kOther, both.end(), plain.begin() + kOther));
}

TEST(ControllerAnalysis, HostileVectorsAndShortImages) {
    struct Hostile {
        const char* name;
        std::uint32_t reset;
    };
    for (const Hostile& h : std::vector<Hostile>{{"odd", kCode + 1}, {"past the end", 0x00FFFFF0}, {"into the vectors", 4}}) {
        SCOPED_TRACE(h.name);
        const std::vector<std::uint8_t> rom = MakeRom({0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x60FE}, {}, h.reset);
        const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
        EXPECT_TRUE(a.rewrites.empty());
        EXPECT_EQ(BothPlayers(BothPlayers(rom)), rom);
    }
    for (std::size_t size : {0, 1, 7, 8, 9, 255}) {
        const std::vector<std::uint8_t> tiny(size, 0x4E);
        const m68k::Analysis a = m68k::Analyze(tiny.data(), tiny.size());
        EXPECT_LE(a.reachedBytes, size);
    }
}

TEST(ControllerAnalysis, CountsReachedCodeAndUnfollowedJumps) {
    // jmp (a0) with a0 unknown; 6 bytes of code in all.
    const std::vector<std::uint8_t> rom = MakeRom({0x2042, 0x4ED0, 0x60FE}, {});
    const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
    EXPECT_EQ(a.reachedBytes, 4u);
    EXPECT_EQ(a.reachedInstructions, 2u);
    EXPECT_EQ(a.unfollowedJumps, 1u);
    EXPECT_EQ(a.entryPoints, 1u);
}

TEST(ControllerAnalysis, ApplyRewritesRefusesBytesThatDoNotMatch) {
    std::vector<std::uint8_t> rom = MakeRom({0x43F9, 0x00A1, 0x0003, 0x1011, 0x5449, 0x1211, 0x60FE}, {});
    const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
    ASSERT_EQ(a.rewrites.size(), 1u);
    rom[a.rewrites[0].address] ^= 0xFF;
    const std::vector<std::uint8_t> before = rom;
    EXPECT_FALSE(m68k::ApplyRewrites(rom.data(), rom.size(), a.rewrites));
    EXPECT_EQ(rom, before);
}

}  // namespace

// SGDK's pad code picks a reader by a switch on each port's device, bound
// with cmpi.b #n,(a0) on the variable it then reads from (a0). Where a case
// keeps a port address across a call through a pointer, the site of that
// case is left as the swap leaves it and the reader of the other case is
// turned round on its own (the report says so: "unsure"); where such code runs
// outside the switch's cases, it may read the same pad as the rewritten reader,
// and nothing is rewritten. A second pass gives back the bytes in each case.
TEST(ControllerAnalysis, SitesTurnedRoundOnTheirOwnOnlyInASwitchsCases) {
    // read (at kOther): add.l d0,d0; movea.l d0,a0; adda.l #$A10003,a0; move.b (a0),d1; rts
    const std::vector<std::uint16_t> read = {0xD080, 0x2040, 0xD1FC, 0x00A1, 0x0003, 0x1210, 0x4E75};
    // lea $FF0004,a0; cmpi.b #n,(a0); bhi.w done; moveq #0,d0; move.b (a0),d0; add.l d0,d0;
    // move.w table(pc,d0.l),d0; jmp table(pc,d0.w); case 0: move.w $FF0006,d0; bsr.w read; bra.w done;
    // case 1: move.w $FF0006,d0; add.l d0,d0; movea.l d0,a2; adda.l #$A10003,a2; movea.l $FF0010,a1;
    // jsr (a1); move.b (a2),d1; bra.w done; done: bra.w loop
    const std::vector<std::uint16_t> twoCases = {
        0x41F9, 0x00FF, 0x0004, 0x0C10, 0x0001, 0x6200, 0x0040, 0x7000, 0x1010, 0xD080, 0x303B, 0x0806, 0x4EFB, 0x0002,
        0x0004, 0x0012, 0x3039, 0x00FF, 0x0006, 0x6100, 0x00D8, 0x6000, 0x0020, 0x3039, 0x00FF, 0x0006, 0xD080, 0x2440,
        0xD5FC, 0x00A1, 0x0003, 0x2279, 0x00FF, 0x0010, 0x4E91, 0x1212, 0x6000, 0x0002, 0x6000, 0xFFB2};
    const std::vector<std::uint16_t> oneCase = {0x41F9, 0x00FF, 0x0004, 0x0C10, 0x0000, 0x6200, 0x0020, 0x7000,
                                                0x1010, 0xD080, 0x303B, 0x0806, 0x4EFB, 0x0002, 0x0002, 0x3039,
                                                0x00FF, 0x0006, 0x6100, 0x00DA, 0x6000, 0x0002, 0x6000, 0xFFD2};
    // case 1's code once before the switch, then the switch of twoCases
    const std::vector<std::uint16_t> outside = {
        0x3039, 0x00FF, 0x0006, 0xD080, 0x2440, 0xD5FC, 0x00A1, 0x0003, 0x2279, 0x00FF, 0x0010, 0x4E91, 0x1212,
        0x41F9, 0x00FF, 0x0004, 0x0C10, 0x0001, 0x6200, 0x0040, 0x7000, 0x1010, 0xD080, 0x303B, 0x0806, 0x4EFB,
        0x0002, 0x0004, 0x0012, 0x3039, 0x00FF, 0x0006, 0x6100, 0x00BE, 0x6000, 0x0020, 0x3039, 0x00FF, 0x0006,
        0xD080, 0x2440, 0xD5FC, 0x00A1, 0x0003, 0x2279, 0x00FF, 0x0010, 0x4E91, 0x1212, 0x6000, 0x0002, 0x6000,
        0xFFB2};
    struct Row {
        const char* name;
        std::vector<std::uint16_t> code;
        bool rewritten;      // read's site turned round
        bool partial;        // and the report unsure of the rest
        std::size_t left;    // sites left as the swap leaves them
        const char* verdict; // with the rewrites made
    };
    const std::vector<Row> rows = {
        {"a case keeps a port address across a call through a pointer", twoCases, true, true, 1,
         "rewritten where the code is followed (1 rewrite); cannot tell whether both players are kept (2 places the "
         "analysis cannot follow)"},
        {"nothing in doubt but the switch", oneCase, true, false, 0, "both players kept (1 rewrite)"},
        {"the same code also runs outside the switch", outside, false, false, 0,
         "cannot tell whether both players are kept (3 places the analysis cannot follow)"},
    };
    for (const Row& c : rows) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> rom = MakeRom(c.code, read);
        const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
        EXPECT_EQ(a.verdict, m68k::PlainVerdict::Unsure);
        ASSERT_EQ(a.rewrites.size(), c.rewritten ? 1u : 0u);
        if (c.rewritten) {
            EXPECT_EQ(a.rewrites[0].address, kOther + 2);
            EXPECT_EQ(Hex(a.rewrites[0].after.data(), a.rewrites[0].length), "20 7C 00 A1 00 03 91 C0");
        }
        EXPECT_EQ(a.rewritesPartial, c.partial);
        EXPECT_EQ(a.sitesLeft.size(), c.left);
        const joyvert::ControllerReport report = joyvert::MakeControllerReport(a, true);
        EXPECT_EQ(report.verdict, c.verdict);
        EXPECT_EQ(std::string(joyvert::PlayersName(report)), c.partial || !c.rewritten ? "unsure" : "kept");
        const std::vector<std::uint8_t> once = BothPlayers(rom);
        EXPECT_EQ(BothPlayers(once), rom) << "a second pass does not give back the original";
    }
}

// Even frames read a pad by a reader turned round on its own (a switch's
// case); odd frames by an index site whose value is kept across a call
// through a pointer (another switch's case, which does run), left as the swap
// leaves it. On the same device byte both cases run, in turn: the same player
// would be read by one in some frames and by the other in the rest, so
// nothing is rewritten. On two bytes (a port's device each) the reader is
// turned round.
TEST(ControllerAnalysis, NoReaderTurnedRoundWhereALeftOneMayReadTheSamePlayer) {
    // btst #0,$FF0005; bne.w odd; lea $FF0008,a0; cmpi.b #2,(a0); bhi.w done; moveq #0,d0; move.b (a0),d0;
    // add.l d0,d0; move.w ta(pc,d0.l),d0; jmp ta(pc,d0.w); ta: done, case, done; case: move.w $FF0006,d0;
    // bsr.w read; bra.w done; odd: lea VARIABLE,a0; the same switch to its case: move.w $FF0006,d0;
    // add.l d0,d0; movea.l d0,a2; adda.l #$A10003,a2; movea.l $FF0010,a1; jsr (a1); move.b (a2),d1;
    // done: bra.w the top
    std::vector<std::uint16_t> code = {
        0x0839, 0x0000, 0x00FF, 0x0005, 0x6600, 0x0032, 0x41F9, 0x00FF, 0x0008, 0x0C10, 0x0002, 0x6200, 0x0060,
        0x7000, 0x1010, 0xD080, 0x303B, 0x0806, 0x4EFB, 0x0002, 0x0050, 0x0006, 0x0050, 0x3039, 0x00FF, 0x0006,
        0x6100, 0x00CA, 0x6000, 0x003E, 0x41F9, 0x00FF, 0x0008, 0x0C10, 0x0002, 0x6200, 0x0030, 0x7000, 0x1010,
        0xD080, 0x303B, 0x0806, 0x4EFB, 0x0002, 0x0020, 0x0006, 0x0020, 0x3039, 0x00FF, 0x0006, 0xD080, 0x2440,
        0xD5FC, 0x00A1, 0x0003, 0x2279, 0x00FF, 0x0010, 0x4E91, 0x1212, 0x6000, 0xFF86};
    const std::vector<std::uint16_t> read = {0xD080, 0x2040, 0xD1FC, 0x00A1, 0x0003, 0x1210, 0x4E75};
    struct Row {
        const char* name;
        std::uint16_t variable;  // low word of the odd frames' switch variable
        std::size_t rewrites;
    };
    for (const Row& c : std::vector<Row>{{"both switches on one device byte", 0x0008, 0},
                                         {"each switch on a device byte of its own", 0x0009, 1}}) {
        SCOPED_TRACE(c.name);
        code[32] = c.variable;
        const std::vector<std::uint8_t> rom = MakeRom(code, read);
        const m68k::Analysis a = m68k::Analyze(rom.data(), rom.size());
        EXPECT_EQ(a.verdict, m68k::PlainVerdict::Unsure);
        ASSERT_EQ(a.rewrites.size(), c.rewrites);
        if (c.rewrites != 0) {
            EXPECT_EQ(a.rewrites[0].address, kOther + 2);
            EXPECT_TRUE(a.rewritesPartial);
        }
        const bool refused = std::any_of(a.sitesLeft.begin(), a.sitesLeft.end(), [](const m68k::Unsure& u) {
            return u.reason.find("the same player's") != std::string::npos;
        });
        EXPECT_EQ(refused, c.rewrites == 0);
        const std::vector<std::uint8_t> once = BothPlayers(rom);
        EXPECT_EQ(BothPlayers(once), rom) << "a second pass does not give back the original";
    }
}
