// The engine written as plainly as possible: the scan one offset at a time
// against the image as already changed, the sum one word at a time. The
// benchmark measures the real engine against it and checks that both give
// the same bytes and the same result; the unit tests and the engine's fuzz
// target check it against the engine in the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gencart/gencart.h"

namespace plain {

inline std::uint16_t Sum(const std::vector<std::uint8_t>& img) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0x200; i < img.size(); i += 2) {
        const unsigned hi = img[i];
        const unsigned lo = i + 1 < img.size() ? img[i + 1] : 0;
        sum = static_cast<std::uint16_t>(sum + ((hi << 8) | lo));
    }
    return sum;
}

inline gencart::PatchResult PatchRom(std::vector<std::uint8_t>& img, const gencart::PatchOptions& opt) {
    gencart::PatchResult r;
    bool sega = false;
    for (std::size_t i = 0x100; img.size() >= 514 && i + 4 <= 0x110; ++i)
        if (img[i] == 'S' && img[i + 1] == 'E' && img[i + 2] == 'G' && img[i + 3] == 'A') sega = true;
    if (!sega) {
        r.message = gencart::kRejectionText;
        return r;
    }
    r.looksLikeRom = true;
    r.oldChecksum = static_cast<std::uint16_t>((img[0x18E] << 8) | img[0x18F]);
    r.checksumWasValid = Sum(img) == r.oldChecksum;
    if (opt.swapPorts) {
        for (std::size_t i = 0; i + 4 <= img.size(); ++i) {
            if (img[i] != 0x00 || img[i + 1] != 0xA1 || img[i + 2] != 0x00) continue;
            std::uint8_t& b = img[i + 3];
            if (b == 0x03) b = 0x05;
            else if (b == 0x05) b = 0x03;
            else if (b == 0x09) b = 0x0B;
            else if (b == 0x0B) b = 0x09;
            else continue;
            ++r.portSwaps;
        }
        r.modified = r.portSwaps > 0;
    }
    if (opt.fixChecksum) {
        r.newChecksum = Sum(img);
        // Against the header as the scan left it (a reference may end in it).
        if (r.newChecksum != static_cast<std::uint16_t>((img[0x18E] << 8) | img[0x18F])) {
            img[0x18E] = static_cast<std::uint8_t>(r.newChecksum >> 8);
            img[0x18F] = static_cast<std::uint8_t>(r.newChecksum & 0xFF);
            r.checksumFixed = true;
            r.modified = true;
        }
    } else {
        r.newChecksum = r.oldChecksum;
    }
    r.success = true;
    r.message = opt.swapPorts && r.portSwaps == 0 ? gencart::kNoReferenceText : gencart::kSuccessText;
    return r;
}

// Every field of two results alike.
inline bool SameResult(const gencart::PatchResult& a, const gencart::PatchResult& b) {
    return a.success == b.success && a.looksLikeRom == b.looksLikeRom && a.portSwaps == b.portSwaps &&
           a.checksumWasValid == b.checksumWasValid && a.checksumFixed == b.checksumFixed &&
           a.oldChecksum == b.oldChecksum && a.newChecksum == b.newChecksum && a.modified == b.modified &&
           a.message == b.message;
}

}  // namespace plain
