#include "gencart.h"

#include <cstring>

namespace gencart {

namespace {

// A run of 00 A1 00 xx is a port register reference when xx is one of these;
// the partner is the same register of the other port.
inline bool PortPartner(std::uint8_t b, std::uint8_t& partner) {
    switch (b) {
        case 0x03: partner = 0x05; return true;
        case 0x05: partner = 0x03; return true;
        case 0x09: partner = 0x0B; return true;
        case 0x0B: partner = 0x09; return true;
        default: return false;
    }
}

std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

bool LooksLikeRom(const std::uint8_t* head, std::size_t headSize, std::size_t totalSize) {
    if (totalSize < kMinRomSize || headSize < kConsoleNameOffset + kConsoleNameSize) return false;
    const std::uint8_t* field = head + kConsoleNameOffset;
    for (std::size_t i = 0; i + 4 <= kConsoleNameSize; ++i) {
        if (field[i] == 'S' && field[i + 1] == 'E' && field[i + 2] == 'G' && field[i + 3] == 'A') return true;
    }
    return false;
}

std::uint16_t ImageSum(const std::uint8_t* data, std::size_t size) {
    if (size <= kSumStart) return 0;
    const std::uint8_t* p = data + kSumStart;
    std::size_t n = size - kSumStart;

    // The sum is 256 * (sum of high bytes) + (sum of low bytes), modulo 2^16.
    // High bytes sit at even offsets from 0x200. Eight bytes at a time, the two
    // byte classes are added in separate 16-bit lanes; a lane cannot carry into
    // its neighbour within 256 steps (256 * 255 < 65536), so lanes are folded
    // into the totals every 256 words.
    std::uint64_t highTotal = 0;
    std::uint64_t lowTotal = 0;
    constexpr std::uint64_t kLaneMask = 0x00FF00FF00FF00FFull;
    const bool littleEndian = [] {
        const std::uint16_t probe = 1;
        std::uint8_t first;
        std::memcpy(&first, &probe, 1);
        return first == 1;
    }();
    auto fold = [](std::uint64_t lanes) {
        return (lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48);
    };
    while (n >= 8) {
        std::size_t words = n / 8;
        if (words > 256) words = 256;
        std::uint64_t evenLanes = 0;
        std::uint64_t oddLanes = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t v = Load64(p + 8 * w);
            evenLanes += v & kLaneMask;
            oddLanes += (v >> 8) & kLaneMask;
        }
        // On a little-endian load the byte at the lower address (the even one,
        // a high byte of its word) lands in the lower half of each lane.
        if (littleEndian) {
            highTotal += fold(evenLanes);
            lowTotal += fold(oddLanes);
        } else {
            highTotal += fold(oddLanes);
            lowTotal += fold(evenLanes);
        }
        p += 8 * words;
        n -= 8 * words;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 2 == 0) highTotal += p[i];
        else lowTotal += p[i];
    }
    return static_cast<std::uint16_t>(highTotal * 256 + lowTotal);
}

PatchResult PatchRom(std::vector<std::uint8_t>& image, const PatchOptions& options) {
    PatchResult result;
    const std::size_t size = image.size();
    std::uint8_t* data = image.data();
    if (!LooksLikeRom(data, size, size)) {
        result.message = kRejectionText;
        return result;
    }
    result.looksLikeRom = true;
    result.oldChecksum = static_cast<std::uint16_t>((data[kChecksumOffset] << 8) | data[kChecksumOffset + 1]);
    const std::uint16_t receivedSum = ImageSum(data, size);
    result.checksumWasValid = receivedSum == result.oldChecksum;

    // Rewriting a byte never creates or destroys another match (the new byte is
    // neither 00 nor A1), so finding every A1 and testing its neighbours gives
    // exactly the matches of an offset-by-offset scan. The sum after the scan
    // follows from the changed bytes, so the image is summed only once.
    std::uint16_t sumAfter = receivedSum;
    if (options.swapPorts) {
        std::int32_t swaps = 0;
        // A1 must stand at offset i+1 of a match starting at i in [0, size-4].
        std::uint8_t* p = data + 1;
        std::uint8_t* const last = data + size - 3;  // last possible A1 position
        while (p <= last) {
            p = static_cast<std::uint8_t*>(std::memchr(p, 0xA1, static_cast<std::size_t>(last - p) + 1));
            if (p == nullptr) break;
            std::uint8_t partner;
            if (p[-1] == 0x00 && p[1] == 0x00 && PortPartner(p[2], partner)) {
                const std::size_t at = static_cast<std::size_t>(p + 2 - data);
                if (at >= kSumStart) {
                    const int delta = static_cast<int>(partner) - static_cast<int>(p[2]);
                    const int weight = ((at - kSumStart) % 2 == 0) ? 256 : 1;
                    sumAfter = static_cast<std::uint16_t>(sumAfter + delta * weight);
                }
                p[2] = partner;
                ++swaps;
                p += 3;  // the next A1 cannot be one of the rewritten bytes
            } else {
                ++p;
            }
        }
        result.portSwaps = swaps;
        if (swaps > 0) result.modified = true;
    }

    if (options.fixChecksum) {
        result.newChecksum = sumAfter;
        // Compared with the header as it now stands, not as received: a
        // reference can end inside the checksum field itself, and the scan
        // then has changed the stored value; it must still come out right.
        const std::uint16_t stored =
            static_cast<std::uint16_t>((data[kChecksumOffset] << 8) | data[kChecksumOffset + 1]);
        if (sumAfter != stored) {
            data[kChecksumOffset] = static_cast<std::uint8_t>(sumAfter >> 8);
            data[kChecksumOffset + 1] = static_cast<std::uint8_t>(sumAfter & 0xFF);
            result.checksumFixed = true;
            result.modified = true;
        }
    } else {
        result.newChecksum = result.oldChecksum;
    }

    result.success = true;
    result.message = (options.swapPorts && result.portSwaps == 0) ? kNoReferenceText : kSuccessText;
    return result;
}

}  // namespace gencart
