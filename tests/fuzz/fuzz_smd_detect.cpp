// Detection of interleaved copier images on arbitrary bytes: never reads
// outside the head it is given, decides from the head exactly as from the
// whole file, and whatever it accepts converts to a plain ROM and back intact.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gencart/gencart.h"
#include "jobs/smd.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// The input as a whole file.
void AsFile(const std::uint8_t* data, std::size_t size) {
    const bool interleaved = joyvert::LooksInterleaved(data, size, size);
    if (size >= joyvert::kSmdHeadSize)
        Check(joyvert::LooksInterleaved(data, joyvert::kSmdHeadSize, size) == interleaved);
    if (!interleaved) return;
    Check(joyvert::MayBeInterleaved(data, size, size));

    std::vector<std::uint8_t> image(data, data + size);
    joyvert::SmdHeader header{};
    Check(joyvert::Deinterleave(image, header));
    Check(image.size() == size - joyvert::kSmdHeaderSize);
    Check(gencart::LooksLikeRom(image.data(), image.size(), image.size()));
    Check(std::memcmp(header.data(), data, joyvert::kSmdHeaderSize) == 0);
    Check(joyvert::Interleave(image, header));
    Check(image.size() == size && std::memcmp(image.data(), data, size) == 0);
}

// The input as the head of a file of some other, claimed size: only the head
// may be read.
void AsHead(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return;
    std::uint64_t claimed = 0;
    std::memcpy(&claimed, data, sizeof claimed);
    // Mostly sizes of the right form, so that the marks and the name are reached.
    if (claimed & 1) claimed = joyvert::kSmdHeaderSize + (1 + (claimed >> 1) % 4096) * joyvert::kSmdBlockSize;
    joyvert::MayBeInterleaved(data + 8, size - 8, claimed);
    joyvert::LooksInterleaved(data + 8, size - 8, claimed);
}

// The input as a plain image, padded to whole blocks and interleaved: the
// copier file is recognised exactly when the plain image is a ROM.
void AsPlainImage(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t blocks = 1 + data[0] % 3;
    std::vector<std::uint8_t> plain(blocks * joyvert::kSmdBlockSize, 0xFF);
    std::memcpy(plain.data(), data + 1, std::min(size - 1, plain.size()));
    joyvert::SmdHeader header{};
    header[0] = static_cast<std::uint8_t>(blocks);
    header[1] = 0x03;
    header[8] = 0xAA;
    header[9] = 0xBB;
    std::vector<std::uint8_t> file = plain;
    Check(joyvert::Interleave(file, header));
    Check(joyvert::LooksInterleaved(file.data(), file.size(), file.size()) ==
          gencart::LooksLikeRom(plain.data(), plain.size(), plain.size()));
    joyvert::SmdHeader back{};
    Check(joyvert::Deinterleave(file, back));
    Check(file == plain && back == header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AsFile(data, size);
    AsHead(data, size);
    AsPlainImage(data, size);
    return 0;
}
