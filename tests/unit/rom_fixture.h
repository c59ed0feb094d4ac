// Small ROM images for tests: a header with "SEGA" where the engine looks,
// references placed at chosen offsets, a chosen stored checksum.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/plain_engine.h"
#include "gencart/gencart.h"

namespace testrom {

inline std::vector<std::uint8_t> MakeRom(std::size_t size, std::uint8_t fill = 0x4E) {
    std::vector<std::uint8_t> rom(size, fill);
    if (size >= 0x110) std::memcpy(rom.data() + 0x100, "SEGA MEGA DRIVE ", 16);
    return rom;
}

inline void PutBytes(std::vector<std::uint8_t>& rom, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) rom.at(at++) = b;
}

inline void PutRef(std::vector<std::uint8_t>& rom, std::size_t at, std::uint8_t reg) {
    PutBytes(rom, at, {0x00, 0xA1, 0x00, reg});
}

inline std::uint16_t StoredChecksum(const std::vector<std::uint8_t>& rom) {
    return static_cast<std::uint16_t>((rom[0x18E] << 8) | rom[0x18F]);
}

inline void StoreChecksum(std::vector<std::uint8_t>& rom, std::uint16_t sum) {
    rom[0x18E] = static_cast<std::uint8_t>(sum >> 8);
    rom[0x18F] = static_cast<std::uint8_t>(sum & 0xFF);
}

inline void StoreCorrectChecksum(std::vector<std::uint8_t>& rom) { StoreChecksum(rom, plain::Sum(rom)); }

// A ROM with two references and a correct checksum: the usual work for the job.
inline std::vector<std::uint8_t> RomNeedingSwap() {
    auto rom = MakeRom(0x1000);
    PutRef(rom, 0x300, 0x03);
    PutRef(rom, 0x401, 0x09);
    StoreCorrectChecksum(rom);
    return rom;
}

// A ROM with nothing to patch: no reference, a correct checksum.
inline std::vector<std::uint8_t> RomNeedingNothing() {
    auto rom = MakeRom(0x1000);
    StoreCorrectChecksum(rom);
    return rom;
}

}  // namespace testrom
