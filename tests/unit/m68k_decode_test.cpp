// Hand-checked 68000 decodes: the operands, targets and written registers the
// controller analysis relies on. Validity and length of every first word are
// checked against binutils in tests/m68k.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "m68k/decode.h"

using m68k::AddrRegBit;
using m68k::DataRegBit;
using m68k::Decode;
using m68k::Flow;
using m68k::Instruction;
using m68k::Mode;
using m68k::Mnemonic;

namespace {

// Stands for a7 in the expected register masks below. It is set for pushes and pops, and also for
// writes to sr, because the supervisor bit in sr selects which of the two stack pointers a7 is.
constexpr std::uint16_t SP = m68k::kStackPointerBit;

// Turns instruction words into the byte stream the decoder reads. The 68000 is big-endian, so each
// word's high byte goes first whatever the host's order: 0x43F9 becomes 43 F9.
std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint16_t> words) {
    std::vector<std::uint8_t> out;
    for (std::uint16_t w : words) {
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w));
    }
    return out;
}

// Runs the decoder over exactly the words given and drops its return value; callers look at
// `valid` and `truncated` in the result instead. The byte buffer is gone once this returns, so the
// result has to stand on its own. The address matters only where something is relative to the
// program counter, so most rows and calls use the default or the same 0x1000.
Instruction DecodeWords(std::initializer_list<std::uint16_t> words, std::uint32_t address = 0x1000) {
    const std::vector<std::uint8_t> bytes = Bytes(words);
    Instruction in;
    Decode(bytes.data(), bytes.size(), address, in);
    return in;
}

struct Case {
    // An initializer_list only refers to its words. Written as braces inside the static table,
    // those words live as long as the table does; a list copied out of a temporary would be left
    // dangling.
    std::initializer_list<std::uint16_t> words;
    std::uint32_t address;
    const char* text;
    Mnemonic mnemonic;
    Flow flow;
    bool targetKnown;
    // Meaningful only with targetKnown set. The zero in the other rows is a filler that the test
    // does not compare.
    std::uint32_t target;
    // Registers the instruction changes, address side effects included: sub.l d1,(a0)+ writes a0
    // though its result goes to memory. Memory and condition codes have no bit here, so tst and
    // cmp rows expect 0.
    std::uint16_t writes;
};

// Branch targets count from the word after the opcode: bsr.w at 0x300 with 0x0100 gives 0x302 +
// 0x100 = 0x402. Targets are then cut to 24 bits: bra.w at 0 with 0x8000 is 2 - 0x8000, which
// becomes 0xFF8002. In 0x60FF the low byte is a plain displacement of -1, so the target is the odd
// 0x401 and the instruction still counts as valid. A jump whose address depends on a register,
// such as jsr (a0), keeps its flow kind but has no known target.
const Case kCases[] = {
    // The pad idioms.
    {{0x43F9, 0x00A1, 0x0003}, 0x1000, "lea $A10003.l,a1", Mnemonic::Lea, Flow::Next, false, 0, AddrRegBit(1)},
    {{0x5449}, 0x1000, "addq.w #2,a1", Mnemonic::Addq, Flow::Next, false, 0, AddrRegBit(1)},
    {{0x1011}, 0x1000, "move.b (a1),d0", Mnemonic::Move, Flow::Next, false, 0, DataRegBit(0)},
    {{0x2040}, 0x1000, "movea.l d0,a0", Mnemonic::Movea, Flow::Next, false, 0, AddrRegBit(0)},
    {{0xD1FC, 0x00A1, 0x0003}, 0x1000, "adda.l #$A10003,a0", Mnemonic::Adda, Flow::Next, false, 0, AddrRegBit(0)},
    {{0x91C8}, 0x1000, "suba.l a0,a0", Mnemonic::Suba, Flow::Next, false, 0, AddrRegBit(0)},
    {{0x10BC, 0x0040}, 0x1000, "move.b #$40,(a0)", Mnemonic::Move, Flow::Next, false, 0, 0},
    {{0x13C0, 0x00A1, 0x0009}, 0x1000, "move.b d0,$A10009.l", Mnemonic::Move, Flow::Next, false, 0, 0},
    {{0x1438, 0x9001}, 0x1000, "move.b $9001.w,d2", Mnemonic::Move, Flow::Next, false, 0, DataRegBit(2)},
    {{0x1430, 0x1004}, 0x1000, "move.b $4(a0,d1.w),d2", Mnemonic::Move, Flow::Next, false, 0, DataRegBit(2)},
    {{0x41FB, 0x98FE}, 0x1000, "lea $1000(pc,a1.l),a0", Mnemonic::Lea, Flow::Next, false, 0, AddrRegBit(0)},
    {{0x303A, 0x0010}, 0x0200, "move.w $212(pc),d0", Mnemonic::Move, Flow::Next, false, 0, DataRegBit(0)},
    {{0x9398}, 0x1000, "sub.l d1,(a0)+", Mnemonic::Sub, Flow::Next, false, 0, AddrRegBit(0)},
    {{0xC189}, 0x1000, "exg d0,a1", Mnemonic::Exg, Flow::Next, false, 0, DataRegBit(0) | AddrRegBit(1)},
    {{0xC549}, 0x1000, "exg a2,a1", Mnemonic::Exg, Flow::Next, false, 0, AddrRegBit(2) | AddrRegBit(1)},
    {{0x4883}, 0x1000, "ext.w d3", Mnemonic::Ext, Flow::Next, false, 0, DataRegBit(3)},
    {{0x48C3}, 0x1000, "ext.l d3", Mnemonic::Ext, Flow::Next, false, 0, DataRegBit(3)},
    {{0x4842}, 0x1000, "swap d2", Mnemonic::Swap, Flow::Next, false, 0, DataRegBit(2)},
    {{0x7AFF}, 0x1000, "moveq #-1,d5", Mnemonic::Moveq, Flow::Next, false, 0, DataRegBit(5)},
    {{0xE548}, 0x1000, "lsl.w #2,d0", Mnemonic::Lsl, Flow::Next, false, 0, DataRegBit(0)},
    {{0xE3A2}, 0x1000, "asl.l d1,d2", Mnemonic::Asl, Flow::Next, false, 0, DataRegBit(2)},
    {{0xE3D0}, 0x1000, "lsl.w (a0)", Mnemonic::Lsl, Flow::Next, false, 0, 0},
    {{0x4240}, 0x1000, "clr.w d0", Mnemonic::Clr, Flow::Next, false, 0, DataRegBit(0)},
    {{0x4A28, 0x0002}, 0x1000, "tst.b $2(a0)", Mnemonic::Tst, Flow::Next, false, 0, 0},
    {{0xB0B8, 0xFFFE}, 0x1000, "cmp.l $FFFE.w,d0", Mnemonic::Cmp, Flow::Next, false, 0, 0},
    {{0x0C00, 0xFF01}, 0x1000, "cmpi.b #$1,d0", Mnemonic::Cmpi, Flow::Next, false, 0, 0},
    {{0x0838, 0x0007, 0xA10C}, 0x1000, "btst.b #$7,$A10C.w", Mnemonic::Btst, Flow::Next, false, 0, 0},
    {{0x0141}, 0x1000, "bchg.l d0,d1", Mnemonic::Bchg, Flow::Next, false, 0, DataRegBit(1)},
    {{0x0308, 0x0002}, 0x1000, "movep.w $2(a0),d1", Mnemonic::Movep, Flow::Next, false, 0, DataRegBit(1)},
    {{0x48E7, 0xFFFE}, 0x1000, "movem.l d0-d7/a0-a6,-(a7)", Mnemonic::Movem, Flow::Next, false, 0, SP},
    {{0x4CDF, 0x0103}, 0x1000, "movem.l (a7)+,d0-d1/a0", Mnemonic::Movem, Flow::Next, false, 0,
     DataRegBit(0) | DataRegBit(1) | AddrRegBit(0) | SP},
    {{0x4E56, 0xFFF8}, 0x1000, "link a6,#$FFF8", Mnemonic::Link, Flow::Next, false, 0, AddrRegBit(6) | SP},
    {{0x4E5E}, 0x1000, "unlk a6", Mnemonic::Unlk, Flow::Next, false, 0, AddrRegBit(6) | SP},
    {{0x4E6B}, 0x1000, "move.l usp,a3", Mnemonic::MoveUsp, Flow::Next, false, 0, AddrRegBit(3)},
    {{0x46C0}, 0x1000, "move.w d0,sr", Mnemonic::MoveToSr, Flow::Next, false, 0, SP},
    {{0x027C, 0xF8FF}, 0x1000, "andi.w #$F8FF,sr", Mnemonic::AndiToSr, Flow::Next, false, 0, SP},
    {{0x4487}, 0x1000, "neg.l d7", Mnemonic::Neg, Flow::Next, false, 0, DataRegBit(7)},
    {{0x57C1}, 0x1000, "seq d1", Mnemonic::Scc, Flow::Next, false, 0, DataRegBit(1)},
    {{0x4850}, 0x1000, "pea (a0)", Mnemonic::Pea, Flow::Next, false, 0, SP},
    // Control flow.
    {{0x6100, 0x0100}, 0x0300, "bsr.w $402", Mnemonic::Bsr, Flow::Call, true, 0x402, SP},
    {{0x66FE}, 0x0400, "bne.s $400", Mnemonic::Bcc, Flow::CondBranch, true, 0x400, 0},
    {{0x60FF}, 0x0400, "bra.s $401", Mnemonic::Bra, Flow::Branch, true, 0x401, 0},
    {{0x6000, 0x8000}, 0x0000, "bra.w $FF8002", Mnemonic::Bra, Flow::Branch, true, 0xFF8002, 0},
    {{0x51C9, 0xFFFE}, 0x0500, "dbf d1,$500", Mnemonic::DBcc, Flow::CondBranch, true, 0x500, DataRegBit(1)},
    {{0x4EB8, 0x8000}, 0x1000, "jsr $8000.w", Mnemonic::Jsr, Flow::Call, true, 0xFF8000, SP},
    {{0x4EB9, 0x0000, 0x0400}, 0x1000, "jsr $400.l", Mnemonic::Jsr, Flow::Call, true, 0x400, SP},
    {{0x4E90}, 0x1000, "jsr (a0)", Mnemonic::Jsr, Flow::Call, false, 0, SP},
    {{0x4EFA, 0x0002}, 0x0600, "jmp $604(pc)", Mnemonic::Jmp, Flow::Jump, true, 0x604, 0},
    {{0x4EFB, 0x0006}, 0x0600, "jmp $608(pc,d0.w)", Mnemonic::Jmp, Flow::Jump, false, 0, 0},
    {{0x4EE8, 0x0010}, 0x0600, "jmp $10(a0)", Mnemonic::Jmp, Flow::Jump, false, 0, 0},
    {{0x4E75}, 0x1000, "rts", Mnemonic::Rts, Flow::Return, false, 0, SP},
    {{0x4E73}, 0x1000, "rte", Mnemonic::Rte, Flow::Return, false, 0, SP},
    {{0x4E77}, 0x1000, "rtr", Mnemonic::Rtr, Flow::Return, false, 0, SP},
    {{0x4E45}, 0x1000, "trap #5", Mnemonic::Trap, Flow::Next, false, 0, SP},
    {{0x4AFC}, 0x1000, "illegal", Mnemonic::Illegal, Flow::Exception, false, 0, SP},
};

TEST(M68kDecode, HandCheckedInstructions) {
    for (const Case& c : kCases) {
        const Instruction in = DecodeWords(c.words, c.address);
        SCOPED_TRACE(c.text);
        // The other fields mean nothing after a failed decode, so this stops the whole test, and
        // later rows are not tried.
        ASSERT_TRUE(in.valid);
        // Each row must therefore list precisely the words of its instruction, with no padding
        // after it.
        EXPECT_EQ(in.length, 2 * c.words.size());
        EXPECT_EQ(m68k::Disassemble(in), c.text);
        EXPECT_EQ(in.mnemonic, c.mnemonic);
        EXPECT_EQ(in.flow, c.flow);
        EXPECT_EQ(in.targetKnown, c.targetKnown);
        // Rows without a fixed target skip the comparison, so whatever the decoder leaves in the
        // field is accepted.
        if (c.targetKnown) {
            EXPECT_EQ(in.target, c.target);
        }
        // An exact comparison: a register reported too many fails just as a missing one does.
        EXPECT_EQ(in.writes, c.writes);
        // On the 68000 the first word alone fixes how many extension words follow, so the length
        // taken from the opcode must agree with the full decode.
        EXPECT_EQ(m68k::OpcodeLength(in.opcode), in.length);
    }
}

// A rewriter patches operands in place: each extension must be found where
// the operand says, at the size it says.
TEST(M68kDecode, ExtensionOffsets) {
    struct Ext {
        std::initializer_list<std::uint16_t> words;
        unsigned operand;
        Mode mode;
        // Both in bytes, the offset counted from the start of the instruction, so the first
        // extension word is at 2.
        unsigned offset, size;
    };
    // In the move.l with an immediate and an absolute address, the opcode takes bytes 0 and 1, the
    // immediate 2 to 5 and the address 6 to 9; hence offsets 2 and 6. A short branch keeps its
    // displacement in the opcode's own low byte, so 0x6604 expects offset 1 and size 1, while
    // 0x6600, with a zero low byte, has a word at 2. For dbf the branch is operand 1, since
    // operand 0 is the counter register.
    const Ext kExts[] = {
        {{0x43F9, 0x00A1, 0x0003}, 0, Mode::AbsLong, 2, 4},            // lea abs.l,a1
        {{0xD1FC, 0x00A1, 0x0003}, 0, Mode::Immediate, 2, 4},          // adda.l #,a0
        {{0x0C00, 0x0001}, 0, Mode::Immediate, 2, 2},                  // cmpi.b #: the low byte of a word
        {{0x23FC, 0x1234, 0x5678, 0x00A1, 0x0003}, 0, Mode::Immediate, 2, 4},
        {{0x23FC, 0x1234, 0x5678, 0x00A1, 0x0003}, 1, Mode::AbsLong, 6, 4},
        {{0x33F8, 0xA10C, 0x00A1, 0x0008}, 0, Mode::AbsShort, 2, 2},
        {{0x33F8, 0xA10C, 0x00A1, 0x0008}, 1, Mode::AbsLong, 4, 4},
        {{0x0628, 0x0002, 0x0004}, 0, Mode::Immediate, 2, 2},          // addi.b #2,4(a0)
        {{0x0628, 0x0002, 0x0004}, 1, Mode::AddrDisp, 4, 2},
        // movem's mask precedes the address's extension, whichever operand comes first.
        {{0x4CA8, 0x0001, 0x0004}, 0, Mode::AddrDisp, 4, 2},
        {{0x4CA8, 0x0001, 0x0004}, 1, Mode::RegList, 2, 2},
        {{0x48A8, 0x0001, 0x0004}, 0, Mode::RegList, 2, 2},
        {{0x48A8, 0x0001, 0x0004}, 1, Mode::AddrDisp, 4, 2},
        {{0x6604}, 0, Mode::Branch, 1, 1},
        {{0x6600, 0x0004}, 0, Mode::Branch, 2, 2},
        {{0x51C8, 0x0004}, 1, Mode::Branch, 2, 2},
    };
    for (const Ext& e : kExts) {
        const Instruction in = DecodeWords(e.words);
        // The rows carry no text of their own, so a failing one is named by its disassembly.
        SCOPED_TRACE(m68k::Disassemble(in));
        ASSERT_TRUE(in.valid);
        EXPECT_EQ(in.op[e.operand].mode, e.mode);
        EXPECT_EQ(in.op[e.operand].extOffset, e.offset);
        EXPECT_EQ(in.op[e.operand].extSize, e.size);
    }
}

TEST(M68kDecode, OperandFields) {
    // Index register, its kind and size; PC-relative address without the index.
    Instruction in = DecodeWords({0x41FB, 0x98FE}, 0x1000);
    EXPECT_EQ(in.op[0].mode, Mode::PcIndex);
    // The extension word 0x98FE splits into bit 15 set for an address register, 001 for register
    // 1, bit 11 set for a long index, and the low byte 0xFE for -2.
    EXPECT_EQ(in.op[0].indexReg, 1);
    EXPECT_TRUE(in.op[0].indexIsAddr);
    EXPECT_TRUE(in.op[0].indexLong);
    EXPECT_EQ(in.op[0].disp, -2);
    // The base is the address of the extension word, not of the opcode: 0x1002 - 2 = 0x1000.
    EXPECT_EQ(in.op[0].address, 0x1000u);
    EXPECT_EQ(in.op[0].access, 0);  // lea takes the address only

    in = DecodeWords({0x1430, 0x3084});
    EXPECT_EQ(in.op[0].mode, Mode::AddrIndex);
    EXPECT_EQ(in.op[0].reg, 0);
    // 0x3084 has bit 15 clear, 011 for register 3 and bit 11 clear, which makes the index d3.w.
    // The displacement is the signed low byte: 0x84 is 132 - 256 = -124.
    EXPECT_EQ(in.op[0].indexReg, 3);
    EXPECT_FALSE(in.op[0].indexIsAddr);
    EXPECT_FALSE(in.op[0].indexLong);
    EXPECT_EQ(in.op[0].disp, -124);
    EXPECT_EQ(in.op[0].access, m68k::kRead);
    // A move's destination is written without being read first, so the read flag must be absent
    // here.
    EXPECT_EQ(in.op[1].access, m68k::kWrite);

    // abs.w is sign-extended; a byte immediate ignores its word's high byte.
    in = DecodeWords({0x1038, 0xA10C});
    // An operand address keeps all 32 bits, unlike a branch or jump target, which is cut to 24.
    // Code that compares it with a bus address has to mask it first.
    EXPECT_EQ(in.op[0].address, 0xFFFFA10Cu);
    in = DecodeWords({0x0000, 0xFF12});
    EXPECT_EQ(in.op[0].value, 0x12u);
    EXPECT_EQ(in.size, m68k::Size::Byte);

    // movem's list comes out in one order, whichever order the word holds.
    EXPECT_EQ(DecodeWords({0x48E7, 0x8001}).op[0].value, 0x8001u);  // d0/a7 towards -(a7)
    EXPECT_EQ(DecodeWords({0x48D0, 0x8001}).op[0].value, 0x8001u);  // d0/a7 to (a0)

    in = DecodeWords({0x5C8A});  // addq.l #6,a2
    // The value sits in bits 9 to 11 of the opcode, so there is no extension word that could be
    // patched.
    EXPECT_EQ(in.op[0].mode, Mode::Quick);
    EXPECT_EQ(in.op[0].value, 6u);
    EXPECT_EQ(in.op[1].mode, Mode::AddrReg);
    EXPECT_EQ(in.op[1].reg, 2);
    EXPECT_EQ(in.size, m68k::Size::Long);

    in = DecodeWords({0x6B00, 0x0010});
    // The raw four-bit field from bits 8 to 11 of the opcode: 0x6B00 gives 0xB.
    EXPECT_EQ(in.condition, 0xB);  // bmi
}

TEST(M68kDecode, RejectsWhatA68000DoesNotRun) {
    const std::uint16_t kInvalid[] = {
        0xA000, 0xFFFF,  // line A, line F
        0x4E7A, 0x4E74,  // movec, rtd (68010)
        0x49C0, 0x4C00,  // extb.l, mul.l (68020)
        0x06C0,          // size field 11
        0x5108,          // subq.b on an address register
        0x4A3A, 0x0C3A,  // tst and cmpi on PC-relative operands (68020)
        0x4848,          // bkpt (68010)
        0x4AFD,          // an assembler's switch-table marker
    };
    for (std::uint16_t op : kInvalid) {
        // The trace prints the opcode in decimal, so 0xA000 shows up as 40960.
        SCOPED_TRACE(op);
        // Four zero words follow the opcode, enough for the longest 68000 instruction of ten
        // bytes. A failure can then come only from the opcode and not from missing bytes.
        const Instruction in = DecodeWords({op, 0, 0, 0, 0});
        EXPECT_FALSE(in.valid);
        EXPECT_FALSE(in.truncated);
        // An invalid opcode has length 0 in both functions, so a loop that steps by the length
        // must check for this or it would stay in place.
        EXPECT_EQ(in.length, 0);
        EXPECT_EQ(m68k::OpcodeLength(op), 0u);
    }
}

TEST(M68kDecode, NeverReadsPastTheBytesGiven) {
    const std::vector<std::uint8_t> lea = Bytes({0x43F9, 0x00A1, 0x0003});
    // Stops one short of the full six bytes, where the decode would succeed. Odd counts are
    // included, so a word cut in half is tried too.
    for (std::size_t available = 0; available < lea.size(); ++available) {
        SCOPED_TRACE(available);
        // A copy of exactly `available` bytes, so a sanitizer sees any overrun.
        std::vector<std::uint8_t> part(lea.begin(), lea.begin() + available);
        Instruction in;
        EXPECT_FALSE(Decode(part.data(), part.size(), 0, in));
        // With 0 or 1 bytes there is no whole opcode, and the result is not called truncated. From
        // 2 to 5 bytes the opcode is readable but its address is incomplete, which is what the
        // flag reports.
        EXPECT_EQ(in.truncated, available >= 2);
    }
}

}  // namespace
