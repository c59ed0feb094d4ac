// Interleaved copier images (.smd): a 512-byte copier header, then the ROM in
// blocks of 16 KiB, each holding the odd-address bytes of its 16 KiB of the
// plain image in its first half and the even-address bytes in its second:
// plain[2i+1] = block[i], plain[2i] = block[8192+i].
// The engine works on plain images only; these turn one form into the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace joyvert {

inline constexpr std::size_t kSmdHeaderSize = 512;
inline constexpr std::size_t kSmdBlockSize = 16384;
// Bytes of a file's head needed to tell whether it is an interleaved ROM.
inline constexpr std::size_t kSmdHeadSize = kSmdHeaderSize + kSmdBlockSize;

using SmdHeader = std::array<std::uint8_t, kSmdHeaderSize>;

// 512 + a whole number (at least one) of 16 KiB blocks.
bool HasInterleavedLength(std::uintmax_t fileSize);

// The right length and the copier's AA BB marks at offsets 8 and 9: worth
// reading kSmdHeadSize bytes to decide. Needs 10 bytes of head.
bool MayBeInterleaved(const std::uint8_t* head, std::size_t headSize, std::uintmax_t fileSize);

// MayBeInterleaved, and the de-interleaved first block carries a ROM header
// (gencart::LooksLikeRom). Reads at most kSmdHeadSize bytes of head; a shorter
// head gives false. Says nothing of whether the raw bytes are a plain ROM:
// the caller tries that first.
bool LooksInterleaved(const std::uint8_t* head, std::size_t headSize, std::uintmax_t fileSize);

// One 16 KiB block to its plain 16 KiB and back; the two must not overlap.
void DeinterleaveBlock(const std::uint8_t* block, std::uint8_t* plain);
void InterleaveBlock(const std::uint8_t* plain, std::uint8_t* block);

// In place, with one 16 KiB block of scratch: image holds a whole interleaved
// file and afterwards the plain image, 512 bytes shorter; header receives the
// copier header. The capacity is kept, so Interleave on the same vector does
// not reallocate. False, with nothing changed, unless HasInterleavedLength.
bool Deinterleave(std::vector<std::uint8_t>& image, SmdHeader& header);

// The reverse: image holds a plain image of whole 16 KiB blocks and
// afterwards the interleaved file with header in front. False, with nothing
// changed, unless the image is one or more whole blocks.
bool Interleave(std::vector<std::uint8_t>& image, const SmdHeader& header);

}  // namespace joyvert
