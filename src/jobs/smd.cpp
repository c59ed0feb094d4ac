#include "jobs/smd.h"

#include <algorithm>
#include <cstring>

#include "gencart/gencart.h"

namespace joyvert {

namespace {

constexpr std::size_t kHalfBlock = kSmdBlockSize / 2;

}  // namespace

bool HasInterleavedLength(std::uintmax_t fileSize) {
    return fileSize >= kSmdHeadSize && (fileSize - kSmdHeaderSize) % kSmdBlockSize == 0;
}

bool MayBeInterleaved(const std::uint8_t* head, std::size_t headSize, std::uintmax_t fileSize) {
    return HasInterleavedLength(fileSize) && headSize >= 10 && head[8] == 0xAA && head[9] == 0xBB;
}

bool LooksInterleaved(const std::uint8_t* head, std::size_t headSize, std::uintmax_t fileSize) {
    if (!MayBeInterleaved(head, headSize, fileSize) || headSize < kSmdHeadSize) return false;
    // Only the start of the plain image, up to the console-name field, is needed.
    constexpr std::size_t kPlainHead = gencart::kConsoleNameOffset + gencart::kConsoleNameSize;
    static_assert(kPlainHead % 2 == 0 && kPlainHead <= kSmdBlockSize, "the field lies in the first block");
    const std::uint8_t* block = head + kSmdHeaderSize;
    std::uint8_t plain[kPlainHead];
    for (std::size_t i = 0; i < kPlainHead / 2; ++i) {
        plain[2 * i] = block[kHalfBlock + i];
        plain[2 * i + 1] = block[i];
    }
    const std::uintmax_t plainSize = fileSize - kSmdHeaderSize;
    return gencart::LooksLikeRom(plain, kPlainHead, static_cast<std::size_t>(std::min<std::uintmax_t>(plainSize, SIZE_MAX)));
}

void DeinterleaveBlock(const std::uint8_t* block, std::uint8_t* plain) {
    const std::uint8_t* odd = block;
    const std::uint8_t* even = block + kHalfBlock;
    for (std::size_t i = 0; i < kHalfBlock; ++i) {
        plain[2 * i] = even[i];
        plain[2 * i + 1] = odd[i];
    }
}

void InterleaveBlock(const std::uint8_t* plain, std::uint8_t* block) {
    std::uint8_t* odd = block;
    std::uint8_t* even = block + kHalfBlock;
    for (std::size_t i = 0; i < kHalfBlock; ++i) {
        even[i] = plain[2 * i];
        odd[i] = plain[2 * i + 1];
    }
}

// Both directions move every block by 512 bytes through one block of scratch.
// Going forward, plain block b overwrites only the tail of raw block b-1 and
// raw block b itself, both already consumed; going backward, raw block b
// overwrites only plain block b and the head of plain block b+1, likewise.

bool Deinterleave(std::vector<std::uint8_t>& image, SmdHeader& header) {
    if (!HasInterleavedLength(image.size())) return false;
    std::vector<std::uint8_t> scratch(kSmdBlockSize);
    std::memcpy(header.data(), image.data(), kSmdHeaderSize);
    const std::size_t blocks = (image.size() - kSmdHeaderSize) / kSmdBlockSize;
    std::uint8_t* data = image.data();
    for (std::size_t b = 0; b < blocks; ++b) {
        std::memcpy(scratch.data(), data + kSmdHeaderSize + b * kSmdBlockSize, kSmdBlockSize);
        DeinterleaveBlock(scratch.data(), data + b * kSmdBlockSize);
    }
    image.resize(blocks * kSmdBlockSize);
    return true;
}

bool Interleave(std::vector<std::uint8_t>& image, const SmdHeader& header) {
    if (image.empty() || image.size() % kSmdBlockSize != 0) return false;
    std::vector<std::uint8_t> scratch(kSmdBlockSize);
    const std::size_t blocks = image.size() / kSmdBlockSize;
    image.resize(image.size() + kSmdHeaderSize);
    std::uint8_t* data = image.data();
    for (std::size_t b = blocks; b-- > 0;) {
        std::memcpy(scratch.data(), data + b * kSmdBlockSize, kSmdBlockSize);
        InterleaveBlock(scratch.data(), data + kSmdHeaderSize + b * kSmdBlockSize);
    }
    std::memcpy(data, header.data(), kSmdHeaderSize);
    return true;
}

}  // namespace joyvert
