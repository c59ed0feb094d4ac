// Patch engine for Sega Genesis / Mega Drive cartridge ROM images.
// Pure in-memory operations: no I/O, no platform calls, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gencart {

struct PatchOptions {
    bool swapPorts = false;
    bool fixChecksum = false;
};

struct PatchResult {
    bool success = false;
    bool looksLikeRom = false;
    std::int32_t portSwaps = 0;
    bool checksumWasValid = false;
    bool checksumFixed = false;
    std::uint16_t oldChecksum = 0;
    std::uint16_t newChecksum = 0;
    bool modified = false;
    std::string message;
};

inline constexpr char kRejectionText[] =
    "File does not look like a Genesis/Mega Drive ROM (too small or missing SEGA header) - skipped.";
inline constexpr char kNoReferenceText[] =
    "No port 1/2 I/O register references found (already patched, or code uses indirect addressing).";
inline constexpr char kSuccessText[] = "OK";

// Smallest image that holds the header checksum and the first summed word.
inline constexpr std::size_t kMinRomSize = 514;
// Where the summed region starts and where the header checksum lies.
inline constexpr std::size_t kSumStart = 0x200;
inline constexpr std::size_t kChecksumOffset = 0x18E;
// The console-name field that must hold "SEGA".
inline constexpr std::size_t kConsoleNameOffset = 0x100;
inline constexpr std::size_t kConsoleNameSize = 16;

// True when the image is long enough and carries "SEGA" in its console-name
// field. Needs only the first 0x110 bytes and the total size, so a caller can
// decide from a file's head without reading the rest.
bool LooksLikeRom(const std::uint8_t* head, std::size_t headSize, std::size_t totalSize);

// 16-bit big-endian word sum of data[0x200..size), a lone last byte counting
// as a high byte. Returns 0 for images of 0x200 bytes or less.
std::uint16_t ImageSum(const std::uint8_t* data, std::size_t size);

// Rewrites port 1 <-> port 2 controller register references and/or repairs the
// header checksum, in place. Never resizes the image. A rejected image comes
// back untouched with looksLikeRom false and the rejection text.
PatchResult PatchRom(std::vector<std::uint8_t>& image, const PatchOptions& options);

}  // namespace gencart
