/*
 * Turns 68000 machine code into instruction records and, from those, into assembler text. Table
 * entries in order of priority are matched against all 65536 opcodes the first time a lookup is
 * made, giving one compact plan per opcode: its entry, length, size, operand kinds and written
 * registers. Decode looks up the plan, checks the length against the bytes at hand, and then reads
 * the extension words to fill in operands and branch targets. Disassemble works purely from such a
 * filled record, so decoding has to come first. The plan table is the one piece of shared state
 * and does not change once it is built.
 */
#include "m68k/decode.h"

#include <array>
#include <cstdio>

namespace m68k {
namespace {

// Effective-address modes as bit positions of an "allowed modes" set.
enum EaBit : std::uint16_t {
    // Bits 0-6 equal the opcode's mode field, and bits 7-11 are mode 7 with register 0-4. EaIndex
    // computes these positions and Resolve casts them to Kind, so the order here, there and in
    // Kind has to change together.
    kDn = 1 << 0, kAn = 1 << 1, kInd = 1 << 2, kPost = 1 << 3, kPre = 1 << 4, kDisp = 1 << 5,
    kIdx = 1 << 6, kAbsW = 1 << 7, kAbsL = 1 << 8, kPcD = 1 << 9, kPcX = 1 << 10, kImm = 1 << 11,
};
// The 68000 manual's addressing categories.
constexpr std::uint16_t kAll = 0xFFF;
// Leaves out address registers alone: 0xFFF without bit 1 is 0xFFD.
constexpr std::uint16_t kData = kAll & ~kAn;
// Modes that name a memory address without changing a register. The movem entries add kPre or
// kPost back themselves, one for each direction.
constexpr std::uint16_t kCtrl = kInd | kDisp | kIdx | kAbsW | kAbsL | kPcD | kPcX;
constexpr std::uint16_t kAlt = kDn | kAn | kInd | kPost | kPre | kDisp | kIdx | kAbsW | kAbsL;
constexpr std::uint16_t kDataAlt = kAlt & ~kAn;
// Without the two register modes, a "Dn to memory" entry such as the second Or refuses opcodes
// whose mode field is 0 or 1, which belong to the sbcd, addx or exg style of encoding.
constexpr std::uint16_t kMemAlt = kAlt & ~(kDn | kAn);
constexpr std::uint16_t kCtrlAlt = kCtrl & kAlt;

// How the operation size comes out of the opcode.
enum class SizeRule : std::uint8_t {
    // With None the instruction simply has no size and is still valid. This differs from Bits67,
    // where a missing size rejects the entry.
    None, Byte, Word, Long,
    Bits67,   // 00 byte, 01 word, 10 long, 11 not this instruction
    Bit6WL,   // bit 6: word / long (movem, movep, ext)
    BitOp,    // long on a data register, byte in memory
};

// Where an operand comes from.
enum class Form : std::uint8_t {
    None,
    Ea,          // mode bits 3-5, register bits 0-2, limited to the entry's mode set
    MoveDst,     // mode bits 6-8, register bits 9-11, data alterable
    // The digit is the lowest opcode bit of the three-bit register field: 0 for bits 0-2, 9 for
    // bits 9-11.
    Dn0, Dn9, An0, An9, Post0, Post9, Pre0, Pre9,
    Disp0,       // d16(An) with An in bits 0-2 (movep)
    Imm,         // immediate of the operation size
    ImmByte, ImmWord,
    Quick9,      // bits 9-11, 0 meaning 8
    Quick8,      // moveq's signed byte
    Quick4,      // trap vector
    ShiftCount,  // bit 5 clear: Quick9; set: Dn9
    Sr, Ccr, Usp,
    RegList,     // movem's mask word
    Branch8,     // 8-bit displacement in the opcode, or a 16-bit one when it is 0
    Branch16,
};

// How one operand is found and whether it is read, written or both. An access of 0 marks an
// operand whose address is formed but not accessed, as in lea, pea, jmp and jsr.
struct OpSpec {
    Form form;
    std::uint8_t access;
};

// One pattern of the opcode table. An opcode fits when its bits under `mask` equal `match`, its
// size rule yields a size and its operand modes are allowed; a `match` bit outside `mask` would
// make the entry unmatchable.
struct Entry {
    std::uint16_t match;
    std::uint16_t mask;
    Mnemonic mnemonic;
    SizeRule size;
    std::uint16_t modes;  // modes allowed for a Form::Ea operand
    OpSpec op0;
    OpSpec op1;
    Flow flow;
    std::uint16_t writes;  // registers written besides those the operands name
};

// Short names keep each table row on one line. N is for operands that are not accessed as data,
// such as branch targets and the address lea computes.
constexpr std::uint8_t R = kRead, W = kWrite, RW = kRead | kWrite, N = 0;
// Marks instructions that change A7 without naming it: pushes, pops, calls and returns. It also
// stands on writes to SR, because the supervisor bit selects which of the two stack pointers A7
// is.
constexpr std::uint16_t SP = kStackPointerBit;
constexpr OpSpec O(Form f, std::uint8_t a) { return OpSpec{f, a}; }
// Stands for an absent operand. It resolves to Kind::None, which packs to 0 and is therefore not
// counted by Decode.
constexpr OpSpec X = OpSpec{Form::None, 0};
using F = Form;
using M = Mnemonic;
using S = SizeRule;
using FL = Flow;

// First match wins. An opcode that fits an entry's mask but not its size
// rule or allowed modes goes on to the next entry, so narrower entries lie
// ahead of the wider ones they carve out of.
constexpr Entry kTable[] = {
    // Immediate group, status-register forms ahead of the general ones.
    {0x003C, 0xFFFF, M::OriToCcr, S::Byte, 0, O(F::ImmByte, R), O(F::Ccr, RW), FL::Next, 0},
    {0x007C, 0xFFFF, M::OriToSr, S::Word, 0, O(F::ImmWord, R), O(F::Sr, RW), FL::Next, SP},
    {0x023C, 0xFFFF, M::AndiToCcr, S::Byte, 0, O(F::ImmByte, R), O(F::Ccr, RW), FL::Next, 0},
    {0x027C, 0xFFFF, M::AndiToSr, S::Word, 0, O(F::ImmWord, R), O(F::Sr, RW), FL::Next, SP},
    {0x0A3C, 0xFFFF, M::EoriToCcr, S::Byte, 0, O(F::ImmByte, R), O(F::Ccr, RW), FL::Next, 0},
    {0x0A7C, 0xFFFF, M::EoriToSr, S::Word, 0, O(F::ImmWord, R), O(F::Sr, RW), FL::Next, SP},
    {0x0000, 0xFF00, M::Ori, S::Bits67, kDataAlt, O(F::Imm, R), O(F::Ea, RW), FL::Next, 0},
    {0x0200, 0xFF00, M::Andi, S::Bits67, kDataAlt, O(F::Imm, R), O(F::Ea, RW), FL::Next, 0},
    {0x0400, 0xFF00, M::Subi, S::Bits67, kDataAlt, O(F::Imm, R), O(F::Ea, RW), FL::Next, 0},
    {0x0600, 0xFF00, M::Addi, S::Bits67, kDataAlt, O(F::Imm, R), O(F::Ea, RW), FL::Next, 0},
    {0x0A00, 0xFF00, M::Eori, S::Bits67, kDataAlt, O(F::Imm, R), O(F::Ea, RW), FL::Next, 0},
    {0x0C00, 0xFF00, M::Cmpi, S::Bits67, kDataAlt, O(F::Imm, R), O(F::Ea, R), FL::Next, 0},
    {0x0800, 0xFFC0, M::Btst, S::BitOp, kData & ~kImm, O(F::ImmByte, R), O(F::Ea, R), FL::Next, 0},
    {0x0840, 0xFFC0, M::Bchg, S::BitOp, kDataAlt, O(F::ImmByte, R), O(F::Ea, RW), FL::Next, 0},
    {0x0880, 0xFFC0, M::Bclr, S::BitOp, kDataAlt, O(F::ImmByte, R), O(F::Ea, RW), FL::Next, 0},
    {0x08C0, 0xFFC0, M::Bset, S::BitOp, kDataAlt, O(F::ImmByte, R), O(F::Ea, RW), FL::Next, 0},
    // movep takes the address-register mode of the dynamic bit operations.
    {0x0108, 0xF1B8, M::Movep, S::Bit6WL, 0, O(F::Disp0, R), O(F::Dn9, W), FL::Next, 0},
    {0x0188, 0xF1B8, M::Movep, S::Bit6WL, 0, O(F::Dn9, R), O(F::Disp0, W), FL::Next, 0},
    {0x0100, 0xF1C0, M::Btst, S::BitOp, kData, O(F::Dn9, R), O(F::Ea, R), FL::Next, 0},
    {0x0140, 0xF1C0, M::Bchg, S::BitOp, kDataAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},
    {0x0180, 0xF1C0, M::Bclr, S::BitOp, kDataAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},
    {0x01C0, 0xF1C0, M::Bset, S::BitOp, kDataAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},

    // move and movea.
    {0x2040, 0xF1C0, M::Movea, S::Long, kAll, O(F::Ea, R), O(F::An9, W), FL::Next, 0},
    {0x3040, 0xF1C0, M::Movea, S::Word, kAll, O(F::Ea, R), O(F::An9, W), FL::Next, 0},
    {0x1000, 0xF000, M::Move, S::Byte, kAll, O(F::Ea, R), O(F::MoveDst, W), FL::Next, 0},
    {0x2000, 0xF000, M::Move, S::Long, kAll, O(F::Ea, R), O(F::MoveDst, W), FL::Next, 0},
    {0x3000, 0xF000, M::Move, S::Word, kAll, O(F::Ea, R), O(F::MoveDst, W), FL::Next, 0},

    // Miscellaneous group.
    {0x40C0, 0xFFC0, M::MoveFromSr, S::Word, kDataAlt, O(F::Sr, R), O(F::Ea, W), FL::Next, 0},
    {0x44C0, 0xFFC0, M::MoveToCcr, S::Word, kData, O(F::Ea, R), O(F::Ccr, W), FL::Next, 0},
    {0x46C0, 0xFFC0, M::MoveToSr, S::Word, kData, O(F::Ea, R), O(F::Sr, W), FL::Next, SP},
    {0x4000, 0xFF00, M::Negx, S::Bits67, kDataAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0x4200, 0xFF00, M::Clr, S::Bits67, kDataAlt, O(F::Ea, W), X, FL::Next, 0},
    {0x4400, 0xFF00, M::Neg, S::Bits67, kDataAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0x4600, 0xFF00, M::Not, S::Bits67, kDataAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0x4180, 0xF1C0, M::Chk, S::Word, kData, O(F::Ea, R), O(F::Dn9, R), FL::Next, 0},
    {0x41C0, 0xF1C0, M::Lea, S::Long, kCtrl, O(F::Ea, N), O(F::An9, W), FL::Next, 0},
    {0x4800, 0xFFC0, M::Nbcd, S::Byte, kDataAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0x4840, 0xFFF8, M::Swap, S::Word, 0, O(F::Dn0, RW), X, FL::Next, 0},
    {0x4840, 0xFFC0, M::Pea, S::Long, kCtrl, O(F::Ea, N), X, FL::Next, SP},
    {0x4880, 0xFFB8, M::Ext, S::Bit6WL, 0, O(F::Dn0, RW), X, FL::Next, 0},
    {0x4880, 0xFF80, M::Movem, S::Bit6WL, kCtrlAlt | kPre, O(F::RegList, R), O(F::Ea, W), FL::Next, 0},
    {0x4C80, 0xFF80, M::Movem, S::Bit6WL, kCtrl | kPost, O(F::Ea, R), O(F::RegList, W), FL::Next, 0},
    {0x4AFC, 0xFFFF, M::Illegal, S::None, 0, X, X, FL::Exception, SP},
    {0x4AC0, 0xFFC0, M::Tas, S::Byte, kDataAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0x4A00, 0xFF00, M::Tst, S::Bits67, kDataAlt, O(F::Ea, R), X, FL::Next, 0},
    {0x4E40, 0xFFF0, M::Trap, S::None, 0, O(F::Quick4, N), X, FL::Next, SP},
    {0x4E50, 0xFFF8, M::Link, S::Word, 0, O(F::An0, RW), O(F::ImmWord, R), FL::Next, SP},
    {0x4E58, 0xFFF8, M::Unlk, S::None, 0, O(F::An0, RW), X, FL::Next, SP},
    {0x4E60, 0xFFF8, M::MoveUsp, S::Long, 0, O(F::An0, R), O(F::Usp, W), FL::Next, 0},
    {0x4E68, 0xFFF8, M::MoveUsp, S::Long, 0, O(F::Usp, R), O(F::An0, W), FL::Next, 0},
    {0x4E70, 0xFFFF, M::Reset, S::None, 0, X, X, FL::Next, 0},
    {0x4E71, 0xFFFF, M::Nop, S::None, 0, X, X, FL::Next, 0},
    {0x4E72, 0xFFFF, M::Stop, S::None, 0, O(F::ImmWord, R), X, FL::Next, SP},
    {0x4E73, 0xFFFF, M::Rte, S::None, 0, X, X, FL::Return, SP},
    {0x4E75, 0xFFFF, M::Rts, S::None, 0, X, X, FL::Return, SP},
    {0x4E76, 0xFFFF, M::Trapv, S::None, 0, X, X, FL::Next, 0},
    {0x4E77, 0xFFFF, M::Rtr, S::None, 0, X, X, FL::Return, SP},
    {0x4E80, 0xFFC0, M::Jsr, S::None, kCtrl, O(F::Ea, N), X, FL::Call, SP},
    {0x4EC0, 0xFFC0, M::Jmp, S::None, kCtrl, O(F::Ea, N), X, FL::Jump, 0},

    // addq, subq, Scc, DBcc.
    {0x50C8, 0xF0F8, M::DBcc, S::Word, 0, O(F::Dn0, RW), O(F::Branch16, N), FL::CondBranch, 0},
    {0x50C0, 0xF0C0, M::Scc, S::Byte, kDataAlt, O(F::Ea, W), X, FL::Next, 0},
    {0x5000, 0xF100, M::Addq, S::Bits67, kAlt, O(F::Quick9, R), O(F::Ea, RW), FL::Next, 0},
    {0x5100, 0xF100, M::Subq, S::Bits67, kAlt, O(F::Quick9, R), O(F::Ea, RW), FL::Next, 0},

    // Branches and moveq.
    {0x6000, 0xFF00, M::Bra, S::None, 0, O(F::Branch8, N), X, FL::Branch, 0},
    {0x6100, 0xFF00, M::Bsr, S::None, 0, O(F::Branch8, N), X, FL::Call, SP},
    {0x6000, 0xF000, M::Bcc, S::None, 0, O(F::Branch8, N), X, FL::CondBranch, 0},
    {0x7000, 0xF100, M::Moveq, S::Long, 0, O(F::Quick8, R), O(F::Dn9, W), FL::Next, 0},

    // or, divide, sbcd.
    {0x80C0, 0xF1C0, M::Divu, S::Word, kData, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0x81C0, 0xF1C0, M::Divs, S::Word, kData, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0x8100, 0xF1F8, M::Sbcd, S::Byte, 0, O(F::Dn0, R), O(F::Dn9, RW), FL::Next, 0},
    {0x8108, 0xF1F8, M::Sbcd, S::Byte, 0, O(F::Pre0, R), O(F::Pre9, RW), FL::Next, 0},
    {0x8000, 0xF100, M::Or, S::Bits67, kData, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0x8100, 0xF100, M::Or, S::Bits67, kMemAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},

    // sub, suba, subx.
    {0x90C0, 0xF1C0, M::Suba, S::Word, kAll, O(F::Ea, R), O(F::An9, RW), FL::Next, 0},
    {0x91C0, 0xF1C0, M::Suba, S::Long, kAll, O(F::Ea, R), O(F::An9, RW), FL::Next, 0},
    {0x9100, 0xF138, M::Subx, S::Bits67, 0, O(F::Dn0, R), O(F::Dn9, RW), FL::Next, 0},
    {0x9108, 0xF138, M::Subx, S::Bits67, 0, O(F::Pre0, R), O(F::Pre9, RW), FL::Next, 0},
    {0x9000, 0xF100, M::Sub, S::Bits67, kAll, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0x9100, 0xF100, M::Sub, S::Bits67, kMemAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},

    // cmp, cmpa, cmpm, eor.
    {0xB0C0, 0xF1C0, M::Cmpa, S::Word, kAll, O(F::Ea, R), O(F::An9, R), FL::Next, 0},
    {0xB1C0, 0xF1C0, M::Cmpa, S::Long, kAll, O(F::Ea, R), O(F::An9, R), FL::Next, 0},
    {0xB108, 0xF138, M::Cmpm, S::Bits67, 0, O(F::Post0, R), O(F::Post9, R), FL::Next, 0},
    {0xB000, 0xF100, M::Cmp, S::Bits67, kAll, O(F::Ea, R), O(F::Dn9, R), FL::Next, 0},
    {0xB100, 0xF100, M::Eor, S::Bits67, kDataAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},

    // and, multiply, abcd, exg.
    {0xC0C0, 0xF1C0, M::Mulu, S::Word, kData, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0xC1C0, 0xF1C0, M::Muls, S::Word, kData, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0xC100, 0xF1F8, M::Abcd, S::Byte, 0, O(F::Dn0, R), O(F::Dn9, RW), FL::Next, 0},
    {0xC108, 0xF1F8, M::Abcd, S::Byte, 0, O(F::Pre0, R), O(F::Pre9, RW), FL::Next, 0},
    {0xC140, 0xF1F8, M::Exg, S::Long, 0, O(F::Dn9, RW), O(F::Dn0, RW), FL::Next, 0},
    {0xC148, 0xF1F8, M::Exg, S::Long, 0, O(F::An9, RW), O(F::An0, RW), FL::Next, 0},
    {0xC188, 0xF1F8, M::Exg, S::Long, 0, O(F::Dn9, RW), O(F::An0, RW), FL::Next, 0},
    {0xC000, 0xF100, M::And, S::Bits67, kData, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0xC100, 0xF100, M::And, S::Bits67, kMemAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},

    // add, adda, addx.
    {0xD0C0, 0xF1C0, M::Adda, S::Word, kAll, O(F::Ea, R), O(F::An9, RW), FL::Next, 0},
    {0xD1C0, 0xF1C0, M::Adda, S::Long, kAll, O(F::Ea, R), O(F::An9, RW), FL::Next, 0},
    {0xD100, 0xF138, M::Addx, S::Bits67, 0, O(F::Dn0, R), O(F::Dn9, RW), FL::Next, 0},
    {0xD108, 0xF138, M::Addx, S::Bits67, 0, O(F::Pre0, R), O(F::Pre9, RW), FL::Next, 0},
    {0xD000, 0xF100, M::Add, S::Bits67, kAll, O(F::Ea, R), O(F::Dn9, RW), FL::Next, 0},
    {0xD100, 0xF100, M::Add, S::Bits67, kMemAlt, O(F::Dn9, R), O(F::Ea, RW), FL::Next, 0},

    // Shifts and rotates: memory forms (one bit, word) ahead of the register forms.
    {0xE0C0, 0xFFC0, M::Asr, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE1C0, 0xFFC0, M::Asl, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE2C0, 0xFFC0, M::Lsr, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE3C0, 0xFFC0, M::Lsl, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE4C0, 0xFFC0, M::Roxr, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE5C0, 0xFFC0, M::Roxl, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE6C0, 0xFFC0, M::Ror, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE7C0, 0xFFC0, M::Rol, S::Word, kMemAlt, O(F::Ea, RW), X, FL::Next, 0},
    {0xE000, 0xF118, M::Asr, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
    {0xE100, 0xF118, M::Asl, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
    {0xE008, 0xF118, M::Lsr, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
    {0xE108, 0xF118, M::Lsl, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
    {0xE010, 0xF118, M::Roxr, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
    {0xE110, 0xF118, M::Roxl, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
    {0xE018, 0xF118, M::Ror, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
    {0xE118, 0xF118, M::Rol, S::Bits67, 0, O(F::ShiftCount, R), O(F::Dn0, RW), FL::Next, 0},
};

// Follows the table by itself, so adding a row needs no other change here until the byte limit
// checked next is reached.
constexpr std::size_t kEntries = sizeof(kTable) / sizeof(kTable[0]);
// Plan stores the table position plus one in a byte and keeps 0 for invalid opcodes, so the
// largest number stored equals kEntries.
static_assert(kEntries < 255, "the opcode index holds entry numbers in a byte");

// Checks that each mask covers the top four opcode bits. Index sorts entries by those bits of
// `match`; an entry that left one of them open would be tried for one line of opcodes and missed
// for the others.
constexpr bool FixesTheLine() {
    for (const Entry& e : kTable) {
        if ((e.mask & 0xF000) != 0xF000) return false;
    }
    return true;
}
static_assert(FixesTheLine(), "the index is built line by line");

// Applies the entry's size rule to the opcode. For 0x0640 (addi), bits 6-7 are 01, which gives
// Word.
Size SizeOf(const Entry& e, std::uint16_t opcode) {
    switch (e.size) {
        case S::None: return Size::None;
        case S::Byte: return Size::Byte;
        case S::Word: return Size::Word;
        case S::Long: return Size::Long;
        case S::Bits67: {
            const unsigned s = (opcode >> 6) & 3;
            // The pattern 11 yields Size::None, which MakePlan takes as "not this instruction" so
            // that the search goes on to a later entry.
            return s == 0 ? Size::Byte : s == 1 ? Size::Word : s == 2 ? Size::Long : Size::None;
        }
        // For example, 0x4880 is ext.w and 0x48C0, with bit 6 set, is ext.l.
        case S::Bit6WL: return (opcode & 0x40) ? Size::Long : Size::Word;
        // Mode field 0 is a data register, where a bit number can address all 32 bits; in memory
        // the operation touches one byte.
        case S::BitOp: return ((opcode >> 3) & 7) == 0 ? Size::Long : Size::Byte;
    }
    return Size::None;
}

// An operand resolved for one opcode: what to read and which register.
enum class Kind : std::uint8_t {
    // Has to stay 0: a packed operand byte of 0 means "no operand". Since a Kind is stored above a
    // three-bit register number in one byte, its value may not exceed 31.
    None,
    Dn, An, Ind, Post, Pre, Disp, Idx, AbsW, AbsL, PcD, PcX,  // EaBit order: Kind = EaBit position + 1
    ImmB, ImmW, ImmL,
    Quick,       // 1..8 from the register field (0 meaning 8)
    QuickByte,   // moveq
    QuickVec,    // trap
    Sr, Ccr, Usp,
    RegList,     // movem mask, D0 in bit 0
    RegListRev,  // movem mask towards -(An), A7 in bit 0
    BranchShort, BranchWord,
};

// Position of a mode/register pair in the EaBit set; 12 for none.
unsigned EaIndex(unsigned mode, unsigned reg) {
    // Modes 0-6 are their own position. In mode 7 the register field selects the mode, so register
    // 0 gives 7 (absolute short) and register 4 gives 11 (immediate); registers 5-7 name nothing
    // and give 12, which Resolve refuses.
    if (mode < 7) return mode;
    return reg <= 4 ? 7 + reg : 12;
}

// Bytes of extension words an operand takes. These counts have to match what Decode reads for the
// same Kind, because both the instruction length and its bounds check rest on them.
unsigned ExtBytes(Kind k) {
    switch (k) {
        case Kind::Disp: case Kind::Idx: case Kind::AbsW: case Kind::PcD: case Kind::PcX:
        // A byte immediate still takes a whole word, which keeps the instruction stream
        // word-aligned.
        case Kind::ImmB: case Kind::ImmW: case Kind::RegList: case Kind::RegListRev: case Kind::BranchWord:
            return 2;
        case Kind::AbsL: case Kind::ImmL:
            return 4;
        default:
            return 0;
    }
}

// Sizes other than word and long come out as ImmB.
Kind ImmOf(Size size) { return size == Size::Long ? Kind::ImmL : size == Size::Word ? Kind::ImmW : Kind::ImmB; }

// Result of Resolve. `reg` has to stay within 0-7, since MakePlan packs it into three bits.
struct Resolved {
    Kind kind = Kind::None;
    unsigned reg = 0;
};

// One operand of `e` for `opcode`; kind None with ok false when the opcode
// names a mode the entry does not allow.
Resolved Resolve(const Entry& e, Form form, std::uint16_t opcode, Size size, bool& ok) {
    // The two places where an opcode holds a register number; the forms below pick one or the
    // other.
    const unsigned r0 = opcode & 7, r9 = (opcode >> 9) & 7;
    switch (form) {
        case F::None: return {};
        case F::Ea:
        case F::MoveDst: {
            // The destination of move has its fields the other way round, with the mode below the
            // register. In 0x2080 (move.l d0,(a0)), bits 6-8 give mode 2 and bits 9-11 give
            // register 0.
            const bool dst = form == F::MoveDst;
            const unsigned mode = dst ? (opcode >> 6) & 7 : (opcode >> 3) & 7;
            const unsigned reg = dst ? r9 : r0;
            const unsigned index = EaIndex(mode, reg);
            std::uint16_t allowed = dst ? kDataAlt : e.modes;
            // Address registers hold no bytes.
            if (size == Size::Byte) allowed &= ~kAn;
            // A refused mode clears `ok` and leaves it cleared, so one bad operand rejects the
            // whole entry while the other operand is still resolved.
            if (index == 12 || !(allowed & (1u << index))) {
                ok = false;
                return {};
            }
            // Taken out before the cast below because the immediate's Kind depends on the
            // operation size: position 11 plus 1 would be ImmB for words and longs too.
            if (index == 11) return {ImmOf(size), 0};
            // Relies on Kind following EaBit order: mode 5 gives index 5 and Kind 6, which is
            // Disp. In mode 7 the register field was part of the mode, so 0 is stored in its
            // place.
            return {static_cast<Kind>(index + 1), mode < 7 ? reg : 0};
        }
        case F::Dn0: return {Kind::Dn, r0};
        case F::Dn9: return {Kind::Dn, r9};
        case F::An0: return {Kind::An, r0};
        case F::An9: return {Kind::An, r9};
        case F::Post0: return {Kind::Post, r0};
        case F::Post9: return {Kind::Post, r9};
        case F::Pre0: return {Kind::Pre, r0};
        case F::Pre9: return {Kind::Pre, r9};
        case F::Disp0: return {Kind::Disp, r0};
        case F::Imm: return {ImmOf(size), 0};
        case F::ImmByte: return {Kind::ImmB, 0};
        case F::ImmWord: return {Kind::ImmW, 0};
        // Keeps the raw field, 0 included. Turning 0 into 8 has to wait for Decode, as 8 would not
        // fit the three register bits of a packed operand.
        case F::Quick9: return {Kind::Quick, r9};
        case F::Quick8: return {Kind::QuickByte, 0};
        case F::Quick4: return {Kind::QuickVec, 0};
        // For example, 0xE548 has bit 5 clear and is lsl.w #2,d0; 0xE568 has it set and is lsl.w
        // d2,d0.
        case F::ShiftCount: return (opcode & 0x20) ? Resolved{Kind::Dn, r9} : Resolved{Kind::Quick, r9};
        case F::Sr: return {Kind::Sr, 0};
        case F::Ccr: return {Kind::Ccr, 0};
        case F::Usp: return {Kind::Usp, 0};
        // Mode 4 is -(An), for which the 68000 stores the mask in reverse order. The entry that
        // loads registers does not allow that mode, so it resolves to the plain list.
        case F::RegList: return {((opcode >> 3) & 7) == 4 ? Kind::RegListRev : Kind::RegList, 0};
        // A low byte of 0 means the displacement is in the next word. 0xFF gets no special
        // treatment and is the short displacement -1.
        case F::Branch8: return {(opcode & 0xFF) == 0 ? Kind::BranchWord : Kind::BranchShort, 0};
        case F::Branch16: return {Kind::BranchWord, 0};
    }
    return {};
}

// Everything about an opcode that its extension words cannot change.
struct Plan {
    // With the added one, a zero-initialised plan already reads as an invalid opcode.
    std::uint8_t entry = 0;   // kTable position + 1; 0 = not valid
    std::uint8_t length = 0;  // bytes
    std::uint8_t size = 0;    // Size
    std::uint8_t op[2] = {};  // Kind << 3 | register
    std::uint8_t pad = 0;
    // A movem load names its registers in an extension word, so Decode adds them later.
    std::uint16_t writes = 0; // registers written, but for a movem list
};

// Tries one table entry on one opcode. `plan` is written after the last check has passed, so a
// refused entry leaves it untouched and the caller can offer the same slot to the next entry.
bool MakePlan(const Entry& e, std::uint16_t opcode, Plan& plan) {
    if ((opcode & e.mask) != e.match) return false;
    const Size size = SizeOf(e, opcode);
    // Size::None is a refusal under Bits67 alone; entries with SizeRule::None reach this point
    // with the same value and go on.
    if (size == Size::None && e.size == S::Bits67) return false;
    bool ok = true;
    const Resolved ops[2] = {Resolve(e, e.op0.form, opcode, size, ok), Resolve(e, e.op1.form, opcode, size, ok)};
    if (!ok) return false;
    plan.length = 2;
    plan.size = static_cast<std::uint8_t>(size);
    plan.writes = e.writes;
    for (unsigned k = 0; k < 2; ++k) {
        // Kind in the upper five bits, register in the lower three: d16(a3) is Kind 6 and register
        // 3, stored as 0x33.
        plan.op[k] = static_cast<std::uint8_t>(static_cast<unsigned>(ops[k].kind) << 3 | ops[k].reg);
        // Adds up the extension words of both operands. A move.l from an immediate to an absolute
        // long address comes to 2 + 4 + 4 = 10 bytes.
        plan.length = static_cast<std::uint8_t>(plan.length + ExtBytes(ops[k].kind));
        const std::uint8_t access = k == 0 ? e.op0.access : e.op1.access;
        // A byte or word result marks the whole register as written, although its upper part keeps
        // its old contents.
        if ((access & kWrite) && ops[k].kind == Kind::Dn) plan.writes |= DataRegBit(ops[k].reg);
        if ((access & kWrite) && ops[k].kind == Kind::An) plan.writes |= AddrRegBit(ops[k].reg);
        // These modes step the address register even when the operand is just read, as with both
        // operands of cmpm, so the access bits play no part here.
        if (ops[k].kind == Kind::Post || ops[k].kind == Kind::Pre) plan.writes |= AddrRegBit(ops[k].reg);
    }
    return true;
}

// One plan for each possible opcode, so that decoding is a single array lookup instead of a search
// through the table.
struct Index {
    std::array<Plan, 65536> plan{};
    Index() {
        // Every entry fixes the top four bits, so each opcode need only try
        // the entries of its own line, still in table order.
        for (unsigned line = 0; line < 16; ++line) {
            // Positions of this line's entries. The ascending scan keeps them in table order, on
            // which the priority between overlapping entries depends.
            std::array<std::uint8_t, kEntries> mine{};
            std::size_t count = 0;
            for (std::size_t i = 0; i < kEntries; ++i) {
                if ((kTable[i].match >> 12) == line) mine[count++] = static_cast<std::uint8_t>(i);
            }
            for (unsigned op = line << 12; op < (line + 1) << 12; ++op) {
                for (std::size_t j = 0; j < count; ++j) {
                    // The first entry that accepts the opcode ends the search. 0x6004 fits both
                    // Bra and the wider Bcc, and becomes Bra because that row comes first. An
                    // opcode no entry accepts keeps entry 0.
                    if (MakePlan(kTable[mine[j]], static_cast<std::uint16_t>(op), plan[op])) {
                        plan[op].entry = static_cast<std::uint8_t>(mine[j] + 1);
                        break;
                    }
                }
            }
        }
    }
};

// Builds the index on the first call and returns the same object afterwards. C++ makes the
// initialisation of a local static run once even when several threads arrive together.
const Index& TheIndex() {
    static const Index index;
    return index;
}

std::int32_t SignExtend16(unsigned v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }
// The cast drops the upper bits first, so a whole opcode or extension word can be passed in:
// 0x60FE gives -2.
std::int32_t SignExtend8(unsigned v) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(v)); }

// Swaps neighbouring bits, then pairs, then groups of four, then the two bytes. A mask of 0x0001,
// meaning A7 in the -(An) order, becomes 0x8000, its place in the normal order.
std::uint16_t ReverseBits(std::uint16_t v) {
    v = static_cast<std::uint16_t>(((v & 0x5555) << 1) | ((v >> 1) & 0x5555));
    v = static_cast<std::uint16_t>(((v & 0x3333) << 2) | ((v >> 2) & 0x3333));
    v = static_cast<std::uint16_t>(((v & 0x0F0F) << 4) | ((v >> 4) & 0x0F0F));
    return static_cast<std::uint16_t>((v << 8) | (v >> 8));
}

}  // namespace

// Names are looked up by enumerator value, so the list has to keep the order of the enum. Forms
// that act on SR, CCR or USP share the name of the plain instruction; their operands tell them
// apart in the text.
const char* MnemonicName(Mnemonic m) {
    static const char* const kNames[] = {
        "?",
        "abcd", "add", "adda", "addi", "addq", "addx", "and", "andi", "andi", "andi",
        "asl", "asr",
        "bcc",
        "bchg", "bclr", "bra", "bset", "bsr", "btst",
        "chk", "clr", "cmp", "cmpa", "cmpi", "cmpm",
        "dbcc",
        "divs", "divu", "eor", "eori", "eori", "eori", "exg", "ext",
        "illegal", "jmp", "jsr", "lea", "link", "lsl", "lsr",
        "move", "movea", "move", "move", "move", "move",
        "movem", "movep", "moveq", "muls", "mulu",
        "nbcd", "neg", "negx", "nop", "not", "or", "ori", "ori", "ori",
        "pea", "reset", "rol", "ror", "roxl", "roxr", "rte", "rtr", "rts",
        "sbcd", "scc", "stop", "sub", "suba", "subi", "subq", "subx", "swap",
        "tas", "trap", "trapv", "tst", "unlk",
    };
    // Catches a missing or surplus name, but not two names in the wrong order.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<std::size_t>(Mnemonic::Count_),
                  "one name per mnemonic");
    const auto i = static_cast<std::size_t>(m);
    return i < static_cast<std::size_t>(Mnemonic::Count_) ? kNames[i] : "?";
}

// Length in bytes, or 0 for an opcode that is not valid. The opcode alone settles it, since no
// 68000 extension word asks for further ones.
unsigned OpcodeLength(std::uint16_t opcode) {
    const Plan& p = TheIndex().plan[opcode];
    return p.entry ? p.length : 0;
}

// Decodes one instruction at `bytes`, which stands at `address` in the 68000's memory. `out` is
// reset first, so nothing of an earlier decode survives. False means fewer than two bytes, an
// invalid opcode, or an instruction that runs past `available`; `truncated` is set in the last
// case.
bool Decode(const std::uint8_t* bytes, std::size_t available, std::uint32_t address, Instruction& out) {
    out = Instruction{};
    out.address = address;
    if (available < 2) return false;
    // The 68000 is big-endian; putting the word together byte by byte works on any host and at any
    // alignment.
    const unsigned opcode = static_cast<unsigned>(bytes[0] << 8 | bytes[1]);
    out.opcode = static_cast<std::uint16_t>(opcode);
    const Plan& plan = TheIndex().plan[opcode];
    if (plan.entry == 0) return false;
    // The single bounds check for the extension words. The reads further down do no checking of
    // their own and rely on plan.length covering them all.
    if (plan.length > available) {
        out.truncated = true;
        return false;
    }
    const Entry& e = kTable[plan.entry - 1];
    out.mnemonic = e.mnemonic;
    out.size = static_cast<Size>(plan.size);
    out.flow = e.flow;
    out.writes = plan.writes;
    out.length = plan.length;
    out.valid = true;
    // The condition is in bits 8-11: 0x6700 gives 7, which is "eq".
    if (e.mnemonic == M::Bcc || e.mnemonic == M::DBcc || e.mnemonic == M::Scc) out.condition = (opcode >> 8) & 0xF;

    // A present operand has a Kind of at least 1 and so a non-zero packed byte. No table row has a
    // second operand without a first, so the count also tells which slots are filled.
    const unsigned count = (plan.op[0] != 0) + (plan.op[1] != 0);
    out.operandCount = static_cast<std::uint8_t>(count);
    // Extension words follow the operands in order, except that movem's
    // register mask always comes first.
    const bool maskFirst = (plan.op[1] >> 3) == static_cast<unsigned>(Kind::RegList);
    // Offset of the next unread extension word, starting just past the opcode. Each call of `word`
    // moves it on by two, so the order of the calls decides which operand gets which bytes.
    unsigned at = 2;
    auto word = [bytes, &at]() {
        const unsigned w = static_cast<unsigned>(bytes[at] << 8 | bytes[at + 1]);
        at += 2;
        return w;
    };
    for (unsigned step = 0; step < count; ++step) {
        // For a movem load the second operand is visited first, while each result still goes to
        // its own slot. In 0x4CF9, bytes 2-3 are the mask and bytes 4-7 the absolute address. A
        // movem store has its list as the first operand already.
        const unsigned k = maskFirst ? 1 - step : step;
        Operand& o = out.op[k];
        o.access = k == 0 ? e.op0.access : e.op1.access;
        o.reg = plan.op[k] & 7;
        const Kind kind = static_cast<Kind>(plan.op[k] >> 3);
        const unsigned extBytes = ExtBytes(kind);
        // Records where the operand's bytes lie within the instruction; this has to be done before
        // `word` moves `at` on.
        if (extBytes) {
            o.extOffset = static_cast<std::uint8_t>(at);
            o.extSize = static_cast<std::uint8_t>(extBytes);
        }
        // PC-relative operands count from their own extension word, not from the end of the
        // opcode. In btst #n,d16(pc) the bit number comes first, so the base is address + 4.
        const std::uint32_t extAddress = address + at;
        switch (kind) {
            case Kind::None: break;
            case Kind::Dn: o.mode = Mode::DataReg; break;
            case Kind::An: o.mode = Mode::AddrReg; break;
            case Kind::Ind: o.mode = Mode::AddrInd; break;
            case Kind::Post: o.mode = Mode::PostInc; break;
            case Kind::Pre: o.mode = Mode::PreDec; break;
            case Kind::Disp: o.mode = Mode::AddrDisp; o.disp = SignExtend16(word()); break;
            case Kind::Idx:
            case Kind::PcX: {
                // Bit 15 selects an address register as index, bits 12-14 give its number, bit 11
                // a long index, and the low byte a signed displacement.
                const unsigned w = word();
                o.mode = kind == Kind::Idx ? Mode::AddrIndex : Mode::PcIndex;
                o.indexReg = (w >> 12) & 7;
                o.indexIsAddr = (w & 0x8000) != 0;
                o.indexLong = (w & 0x0800) != 0;
                o.disp = SignExtend8(w);
                // This is the base without the index, whose value is not known here. For that
                // reason the target code at the end of this function leaves this mode out.
                if (kind == Kind::PcX) o.address = extAddress + static_cast<std::uint32_t>(o.disp);
                break;
            }
            // The 68000 sign-extends short addresses, so $8000.w is 0xFFFF8000. The full 32 bits
            // are kept here.
            case Kind::AbsW: o.mode = Mode::AbsShort; o.address = static_cast<std::uint32_t>(SignExtend16(word())); break;
            case Kind::AbsL: {
                o.mode = Mode::AbsLong;
                // Read in a statement of its own: with both calls in one expression, C++ would not
                // fix which half is read first.
                const std::uint32_t hi = word();
                o.address = hi << 16 | word();
                break;
            }
            case Kind::PcD:
                o.mode = Mode::PcDisp;
                o.disp = SignExtend16(word());
                o.address = extAddress + static_cast<std::uint32_t>(o.disp);
                break;
            // The upper byte of the word is dropped, as a byte operation uses the lower one.
            case Kind::ImmB: o.mode = Mode::Immediate; o.value = word() & 0xFF; break;
            case Kind::ImmW: o.mode = Mode::Immediate; o.value = word(); break;
            case Kind::ImmL: {
                o.mode = Mode::Immediate;
                const std::uint32_t hi = word();
                o.value = hi << 16 | word();
                break;
            }
            // Turns a field of 0 into 8 and clears `reg`, since the number was a count and not a
            // register.
            case Kind::Quick: o.mode = Mode::Quick; o.value = o.reg == 0 ? 8 : o.reg; o.reg = 0; break;
            // Extended to 32 bits, as moveq sets the whole register: 0x70FF gives 0xFFFFFFFF.
            case Kind::QuickByte: o.mode = Mode::Quick; o.value = static_cast<std::uint32_t>(SignExtend8(opcode)); break;
            case Kind::QuickVec: o.mode = Mode::Quick; o.value = opcode & 0xF; break;
            case Kind::Sr: o.mode = Mode::Sr; break;
            case Kind::Ccr: o.mode = Mode::Ccr; break;
            case Kind::Usp: o.mode = Mode::Usp; break;
            case Kind::RegList: o.mode = Mode::RegList; o.value = word(); break;
            // Brings the mask into the same order as the other movem forms, so that users of the
            // value need not know which addressing mode it came from.
            case Kind::RegListRev: o.mode = Mode::RegList; o.value = ReverseBits(static_cast<std::uint16_t>(word())); break;
            case Kind::BranchShort:
                o.mode = Mode::Branch;
                // The displacement is the second byte of the opcode itself, which ExtBytes does
                // not count, so its place is set by hand. Disassemble recognises a short branch by
                // this size of 1.
                o.extOffset = 1;
                o.extSize = 1;
                o.disp = SignExtend8(opcode);
                // Branches count from the address after the opcode. 0x60FE at 0x200 has
                // displacement -2 and leads to 0x202 - 2 = 0x200, itself. The unsigned addition
                // wraps as needed for negative displacements.
                o.address = address + 2 + static_cast<std::uint32_t>(o.disp);
                break;
            case Kind::BranchWord:
                o.mode = Mode::Branch;
                o.disp = SignExtend16(word());
                o.address = address + 2 + static_cast<std::uint32_t>(o.disp);
                break;
        }
        // Adds the registers a movem load fills, using the mask directly as a register set with D0
        // in bit 0 and A7 in bit 15. A store has read access on its list and adds nothing.
        if (o.mode == Mode::RegList && (o.access & kWrite)) out.writes |= static_cast<std::uint16_t>(o.value);
    }

    // The destination is the last operand, which for DBcc comes after the counter register. Each
    // entry with one of these flows has at least one operand, so the index below stays valid.
    if (e.flow == FL::Branch || e.flow == FL::CondBranch || e.flow == FL::Call || e.flow == FL::Jump) {
        const Operand& t = out.op[count - 1];
        // Modes whose address is fully given by the instruction. Jumps through a register or with
        // an index leave targetKnown unset.
        if (t.mode == Mode::Branch || t.mode == Mode::AbsShort || t.mode == Mode::AbsLong || t.mode == Mode::PcDisp) {
            out.targetKnown = true;
            // The 68000 has 24 address lines, so a sign-extended short address such as 0xFFFF8000
            // becomes 0xFF8000.
            out.target = t.address & 0x00FFFFFF;
        }
    }
    return true;
}

namespace {

// Indexed by the four condition bits. "t" and "f" show up with dbcc and scc; as branches those two
// codes are bra and bsr, which have table entries of their own.
const char* const kConditions[16] = {"t", "f", "hi", "ls", "cc", "cs", "ne", "eq",
                                     "vc", "vs", "pl", "mi", "ge", "lt", "gt", "le"};

std::string Hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "$%X", static_cast<unsigned>(v));
    return buf;
}

// Writes the sign ahead of the magnitude, so -4 becomes "-$4". Negating in 64 bits keeps the
// lowest 32-bit value from overflowing.
std::string Signed(std::int32_t v) {
    return v < 0 ? "-" + Hex(static_cast<std::uint32_t>(-static_cast<std::int64_t>(v))) : Hex(static_cast<std::uint32_t>(v));
}

// Writes a mask with D0 in bit 0 as runs joined by slashes; 0x7FFF gives "d0-d7/a0-a6". An empty
// mask gives an empty string.
std::string RegListText(std::uint32_t mask) {
    std::string out;
    for (int i = 0; i < 16;) {
        if (!(mask & (1u << i))) { ++i; continue; }
        // `j` moves to the last register of the run. The test on multiples of 8 ends a run at d7,
        // so data and address registers are not joined into one range.
        int j = i;
        while (j + 1 < 16 && (j + 1) % 8 != 0 && (mask & (1u << (j + 1)))) ++j;
        if (!out.empty()) out += '/';
        auto name = [](int r) { return std::string(1, r < 8 ? 'd' : 'a') + char('0' + r % 8); };
        out += name(i);
        if (j > i) out += "-" + name(j);
        i = j + 1;
    }
    return out;
}

std::string OperandText(const Operand& o) {
    const std::string an = "a" + std::to_string(o.reg);
    const std::string index = std::string(o.indexIsAddr ? "a" : "d") + std::to_string(o.indexReg) + (o.indexLong ? ".l" : ".w");
    switch (o.mode) {
        case Mode::None: return "";
        case Mode::DataReg: return "d" + std::to_string(o.reg);
        case Mode::AddrReg: return an;
        case Mode::AddrInd: return "(" + an + ")";
        case Mode::PostInc: return "(" + an + ")+";
        case Mode::PreDec: return "-(" + an + ")";
        case Mode::AddrDisp: return Signed(o.disp) + "(" + an + ")";
        case Mode::AddrIndex: return Signed(o.disp) + "(" + an + "," + index + ")";
        // Cuts the sign-extended address back to the 16 bits written in the instruction.
        case Mode::AbsShort: return Hex(o.address & 0xFFFF) + ".w";
        case Mode::AbsLong: return Hex(o.address) + ".l";
        // Shows the address reached rather than the displacement, so the text changes when the
        // same bytes stand elsewhere.
        case Mode::PcDisp: return Hex(o.address) + "(pc)";
        case Mode::PcIndex: return Hex(o.address) + "(pc," + index + ")";
        case Mode::Immediate: return "#" + Hex(o.value);
        // Decimal and signed, so that moveq with 0xFF reads "#-1".
        case Mode::Quick: return "#" + std::to_string(static_cast<std::int32_t>(o.value));
        case Mode::Sr: return "sr";
        case Mode::Ccr: return "ccr";
        case Mode::Usp: return "usp";
        case Mode::RegList: return RegListText(o.value);
        case Mode::Branch: return Hex(o.address & 0x00FFFFFF);
    }
    return "";
}

// Instructions written without a size suffix: they have one size only.
bool Unsized(Mnemonic m) {
    // These entries carry a size for decoding but are printed without it. Instructions with
    // Size::None need no place here, because Disassemble adds no suffix for them anyway.
    switch (m) {
        case M::Lea: case M::Pea: case M::Moveq: case M::Exg: case M::DBcc: case M::Scc: case M::Swap:
        case M::Nbcd: case M::Tas: case M::Link: case M::Abcd: case M::Sbcd:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Formats a decoded instruction as one line of text. A record that is not valid comes out as its
// opcode word in a dc.w.
std::string Disassemble(const Instruction& in) {
    if (!in.valid) return "dc.w " + Hex(in.opcode);
    std::string text;
    switch (in.mnemonic) {
        // For the three conditional families the condition replaces the "cc" of the table name:
        // condition 6 gives "bne", "dbne" or "sne".
        case M::Bcc: text = std::string("b") + kConditions[in.condition]; break;
        case M::DBcc: text = std::string("db") + kConditions[in.condition]; break;
        case M::Scc: text = std::string("s") + kConditions[in.condition]; break;
        default: text = MnemonicName(in.mnemonic); break;
    }
    const bool branch = in.operandCount > 0 && in.op[in.operandCount - 1].mode == Mode::Branch;
    // Bra, bsr and bcc take their suffix from the width of the displacement, as their Size is
    // None. They have one operand, so op[0] is the branch. DBcc has a single width and ends up
    // with no suffix through Unsized.
    if (branch && in.mnemonic != M::DBcc) {
        text += in.op[0].extSize == 1 ? ".s" : ".w";
    } else if (in.size != Size::None && !Unsized(in.mnemonic)) {
        text += in.size == Size::Byte ? ".b" : in.size == Size::Word ? ".w" : ".l";
    }
    // Operands are stored source first, which is also the order in 68000 assembler text, as in
    // "move.b #$40,(a0)".
    for (unsigned k = 0; k < in.operandCount; ++k) {
        text += k == 0 ? " " : ",";
        text += OperandText(in.op[k]);
    }
    return text;
}

}  // namespace m68k
