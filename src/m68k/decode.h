// Motorola 68000 instruction decoder (the 68000 only: no 68010+ instructions).
// Pure: no I/O, no allocation in Decode, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace m68k {

enum class Mnemonic : std::uint8_t {
    Invalid,
    Abcd, Add, Adda, Addi, Addq, Addx, And, Andi, AndiToCcr, AndiToSr,
    Asl, Asr,  // register and memory forms
    Bcc,       // conditional only (condition 2..15); bra and bsr are their own
    Bchg, Bclr, Bra, Bset, Bsr, Btst,
    Chk, Clr, Cmp, Cmpa, Cmpi, Cmpm,
    DBcc,      // every condition, dbt (0) and dbf/dbra (1) included
    Divs, Divu, Eor, Eori, EoriToCcr, EoriToSr, Exg, Ext,
    Illegal, Jmp, Jsr, Lea, Link, Lsl, Lsr,
    Move, Movea, MoveToCcr, MoveFromSr, MoveToSr, MoveUsp,
    Movem, Movep, Moveq, Muls, Mulu,
    Nbcd, Neg, Negx, Nop, Not, Or, Ori, OriToCcr, OriToSr,
    Pea, Reset, Rol, Ror, Roxl, Roxr, Rte, Rtr, Rts,
    Sbcd, Scc, Stop, Sub, Suba, Subi, Subq, Subx, Swap,
    Tas, Trap, Trapv, Tst, Unlk,
    Count_
};

// Lower-case assembler name ("addq", "bcc", "dbcc", "move"); "?" for Invalid.
const char* MnemonicName(Mnemonic m);

enum class Size : std::uint8_t { None, Byte, Word, Long };

enum class Mode : std::uint8_t {
    None,
    DataReg,    // Dn
    AddrReg,    // An
    AddrInd,    // (An)
    PostInc,    // (An)+
    PreDec,     // -(An)
    AddrDisp,   // d16(An)
    AddrIndex,  // d8(An,Xn)
    AbsShort,   // abs.w
    AbsLong,    // abs.l
    PcDisp,     // d16(PC)
    PcIndex,    // d8(PC,Xn)
    Immediate,  // #imm, from extension words
    Quick,      // data held in the opcode itself: moveq, addq/subq, shift count, trap vector
    Sr,
    Ccr,
    Usp,
    RegList,    // movem register list
    Branch,     // Bcc/bra/bsr/DBcc displacement
};

// True for the modes that name a memory location (everything from (An) to d8(PC,Xn)).
inline bool IsMemory(Mode m) { return m >= Mode::AddrInd && m <= Mode::PcIndex; }

// How an operand is used. Neither bit: only its address is taken (lea, pea,
// jmp, jsr) or it is not a location (immediate, quick, list, branch).
enum Access : std::uint8_t { kRead = 1, kWrite = 2 };

struct Operand {
    Mode mode = Mode::None;
    std::uint8_t reg = 0;          // Dn/An number; base An of the address modes; else 0
    std::uint8_t indexReg = 0;     // index register number (AddrIndex, PcIndex)
    bool indexIsAddr = false;      // index is An, otherwise Dn
    bool indexLong = false;        // index used as .l, otherwise its low word sign-extended
    std::uint8_t access = 0;       // Access bits
    // d16 / d8 sign-extended (AddrDisp, AddrIndex, PcDisp, PcIndex);
    // the branch displacement (Branch).
    std::int32_t disp = 0;
    // AbsShort: the word sign-extended to 32 bits; AbsLong: the long as
    // written. PcDisp: the target. PcIndex: the target without the index.
    // Branch: the target. The 68000 puts only the low 24 bits on the bus:
    // mask with 0x00FFFFFF for the location reached.
    std::uint32_t address = 0;
    // Immediate: the value zero-extended from the operation size (sign
    // extension is the caller's). Quick: the value as the instruction uses it
    // (moveq sign-extended to 32 bits, addq/subq and shift counts 1..8, trap
    // 0..15). RegList: bit 0..7 = D0..D7, bit 8..15 = A0..A7, whatever order
    // the extension word holds them in.
    std::uint32_t value = 0;
    // Where this operand's extension lies, in bytes from the start of the
    // instruction, and its size (2 or 4; 0 when there is none). A byte
    // immediate or a d8 is the low byte of its word; an 8-bit branch
    // displacement lives in the opcode word (extOffset 1, extSize 1).
    std::uint8_t extOffset = 0;
    std::uint8_t extSize = 0;
};

enum class Flow : std::uint8_t {
    Next,        // falls through (trap, trapv, chk and stop included: they come back)
    Branch,      // bra
    CondBranch,  // Bcc, DBcc: taken or falls through
    Call,        // bsr, jsr: goes to the target, comes back after the instruction
    Return,      // rts, rte, rtr
    Jump,        // jmp
    Exception,   // illegal: neither falls through nor has a target
};

// Bits of Instruction::writes.
inline constexpr std::uint16_t DataRegBit(unsigned n) { return static_cast<std::uint16_t>(1u << (n & 7)); }
inline constexpr std::uint16_t AddrRegBit(unsigned n) { return static_cast<std::uint16_t>(0x100u << (n & 7)); }
inline constexpr std::uint16_t kStackPointerBit = 0x8000;

struct Instruction {
    bool valid = false;
    // The first word is a valid opcode but its extension words run past the
    // bytes available (valid is then false).
    bool truncated = false;
    Mnemonic mnemonic = Mnemonic::Invalid;
    Size size = Size::None;
    std::uint8_t condition = 0;  // Bcc, DBcc, Scc: the 4-bit condition field
    std::uint8_t length = 0;     // bytes, 2..10; 0 when not valid
    std::uint16_t opcode = 0;
    std::uint32_t address = 0;   // where the instruction lies, as passed to Decode
    std::uint8_t operandCount = 0;
    Operand op[2];               // in assembler order: source, then destination
    // Registers the instruction may modify: bit 0..7 = D0..D7, bit 8..15 =
    // A0..A7 (A7 whenever the stack pointer moves: pushes, pops, calls,
    // returns, traps, link/unlk, and writes to SR, which may switch stacks).
    std::uint16_t writes = 0;
    Flow flow = Flow::Next;
    // The branch, call or jump target when the instruction alone fixes it
    // (Bcc/bra/bsr/DBcc; jmp/jsr to abs.w, abs.l, d16(PC)); otherwise unknown.
    // Its low 24 bits only: the address the 68000 puts on the bus.
    bool targetKnown = false;
    std::uint32_t target = 0;

    bool FallsThrough() const {
        return flow == Flow::Next || flow == Flow::CondBranch || flow == Flow::Call;
    }
};

// Decodes the instruction whose first byte is bytes[0] (big-endian words),
// lying at `address`. Reads at most `available` bytes, never more than 10.
// Returns out.valid. An odd `available` leaves the last byte unread.
bool Decode(const std::uint8_t* bytes, std::size_t available, std::uint32_t address, Instruction& out);

// Length in bytes of the instruction that starts with `opcode` (its extension
// words do not change it on the 68000), or 0 when the opcode is not valid.
unsigned OpcodeLength(std::uint16_t opcode);

// Motorola syntax text, e.g. "addq.w #2,a1", "move.b (a1),d0", "bne.s $1234".
std::string Disassemble(const Instruction& in);

}  // namespace m68k
