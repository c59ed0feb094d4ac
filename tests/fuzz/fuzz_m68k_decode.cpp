// The 68000 decoder on arbitrary bytes: never reads past the bytes it is
// given (each decode gets an exact-size copy, so AddressSanitizer sees any
// overrun), gives an even length of 2 to 10 bytes that depends on the first
// word only, keeps every extension inside the instruction, names every
// register operand it writes, and decodes the same bytes the same way twice.
// The first four input bytes are the address; the rest is decoded at every
// even offset.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "m68k/decode.h"

#include "fuzz_check.h"

namespace {

bool Same(const m68k::Instruction& a, const m68k::Instruction& b) {
    if (a.valid != b.valid || a.truncated != b.truncated || a.mnemonic != b.mnemonic || a.size != b.size ||
        a.condition != b.condition || a.length != b.length || a.opcode != b.opcode || a.address != b.address ||
        a.operandCount != b.operandCount || a.writes != b.writes || a.flow != b.flow ||
        a.targetKnown != b.targetKnown || a.target != b.target)
        return false;
    for (unsigned k = 0; k < 2; ++k) {
        const m68k::Operand& x = a.op[k];
        const m68k::Operand& y = b.op[k];
        if (x.mode != y.mode || x.reg != y.reg || x.indexReg != y.indexReg || x.indexIsAddr != y.indexIsAddr ||
            x.indexLong != y.indexLong || x.access != y.access || x.disp != y.disp || x.address != y.address ||
            x.value != y.value || x.extOffset != y.extOffset || x.extSize != y.extSize)
            return false;
    }
    return true;
}

void CheckOne(const std::uint8_t* data, std::size_t available, std::uint32_t address) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[available == 0 ? 1 : available]);
    if (available > 0) std::memcpy(exact.get(), data, available);

    m68k::Instruction in;
    const bool valid = m68k::Decode(exact.get(), available, address, in);
    Check(valid == in.valid);
    Check(in.address == address);
    m68k::Disassemble(in);

    if (available < 2) {
        Check(!in.valid && !in.truncated);
        return;
    }
    const std::uint16_t opcode = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    const unsigned expected = m68k::OpcodeLength(opcode);
    Check(expected % 2 == 0 && expected <= 10);
    if (!in.valid) {
        Check(in.length == 0);
        Check(in.truncated == (expected != 0));
        Check(!in.truncated || expected > available);
        return;
    }
    Check(!in.truncated);
    Check(in.opcode == opcode);
    Check(in.length == expected && in.length >= 2 && in.length <= available);
    Check(in.mnemonic != m68k::Mnemonic::Invalid && in.operandCount <= 2);

    for (unsigned k = 0; k < 2; ++k) {
        const m68k::Operand& o = in.op[k];
        if (k >= in.operandCount) {
            Check(o.mode == m68k::Mode::None);
            continue;
        }
        Check(o.mode != m68k::Mode::None);
        if (o.extSize != 0) {
            Check(o.extOffset + o.extSize <= in.length);
            Check(o.extOffset >= 2 || (o.mode == m68k::Mode::Branch && o.extOffset == 1 && o.extSize == 1));
        }
        Check(o.reg < 8 && o.indexReg < 8);
        if (o.access & m68k::kWrite) {
            if (o.mode == m68k::Mode::DataReg) Check(in.writes & m68k::DataRegBit(o.reg));
            if (o.mode == m68k::Mode::AddrReg) Check(in.writes & m68k::AddrRegBit(o.reg));
        }
        if (o.mode == m68k::Mode::PostInc || o.mode == m68k::Mode::PreDec) Check(in.writes & m68k::AddrRegBit(o.reg));
    }
    if (in.targetKnown) {
        Check(in.flow == m68k::Flow::Branch || in.flow == m68k::Flow::CondBranch || in.flow == m68k::Flow::Call ||
              in.flow == m68k::Flow::Jump);
        Check(in.target <= 0x00FFFFFF);
    }
    if (in.flow == m68k::Flow::Call || in.flow == m68k::Flow::Return) Check(in.writes & m68k::kStackPointerBit);

    // The instruction needs no byte past its length, and reads the same way again.
    m68k::Instruction again;
    Check(m68k::Decode(exact.get(), in.length, address, again));
    Check(Same(in, again));
    m68k::Instruction shorter;
    Check(!m68k::Decode(exact.get(), in.length - 1, address, shorter) && shorter.truncated == (in.length > 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t address = 0;
    for (int i = 0; i < 4; ++i) address = (address << 8) | data[i];
    data += 4;
    size -= 4;
    // Every even offset, as code discovery walks; odd sizes included.
    for (std::size_t at = 0; at < size && at < 4096; at += 2) CheckOne(data + at, size - at, address + static_cast<std::uint32_t>(at));
    CheckOne(data, 0, address);
    return 0;
}
