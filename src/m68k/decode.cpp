#include "m68k/decode.h"

namespace m68k {

const char* MnemonicName(Mnemonic) { return "?"; }

bool Decode(const std::uint8_t*, std::size_t, std::uint32_t address, Instruction& out) {
    out = Instruction{};
    out.address = address;
    return false;
}

unsigned OpcodeLength(std::uint16_t) { return 0; }

std::string Disassemble(const Instruction&) { return "?"; }

}  // namespace m68k
