// PatchRom on any image with any options, with each of its inner loops, checked
// against a plain, offset by offset reading of the rules: same bytes, same
// counts, same checksums, length unchanged, the swap its own inverse, a
// repaired checksum that holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gencart/gencart.h"
#include "gencart/scan_kernels.h"

#include "fuzz_check.h"

namespace {

std::uint16_t PlainSum(const std::vector<std::uint8_t>& rom) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0x200; i < rom.size(); i += 2) {
        const std::uint32_t hi = rom[i];
        const std::uint32_t lo = i + 1 < rom.size() ? rom[i + 1] : 0;
        sum += (hi << 8) | lo;
    }
    return static_cast<std::uint16_t>(sum);
}

bool PlainLooksLikeRom(const std::vector<std::uint8_t>& rom) {
    if (rom.size() < 514) return false;
    for (std::size_t i = 0x100; i + 4 <= 0x110; ++i)
        if (std::memcmp(&rom[i], "SEGA", 4) == 0) return true;
    return false;
}

int PlainSwap(std::vector<std::uint8_t>& rom) {
    int count = 0;
    for (std::size_t i = 0; i + 4 <= rom.size(); ++i) {
        if (rom[i] != 0x00 || rom[i + 1] != 0xA1 || rom[i + 2] != 0x00) continue;
        std::uint8_t& b = rom[i + 3];
        if (b == 0x03) b = 0x05;
        else if (b == 0x05) b = 0x03;
        else if (b == 0x09) b = 0x0B;
        else if (b == 0x0B) b = 0x09;
        else continue;
        ++count;
    }
    return count;
}

std::uint16_t Stored(const std::vector<std::uint8_t>& rom) {
    return static_cast<std::uint16_t>((rom[0x18E] << 8) | rom[0x18F]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    gencart::PatchOptions options;
    options.swapPorts = data[0] & 1;
    options.fixChecksum = data[0] & 2;
    std::vector<std::uint8_t> original(data + 1, data + size);
    // Two more bits make most inputs pass the validity test, so that the
    // fuzzer spends its time past it: padding to the minimum size, a signature.
    if ((data[0] & 4) && original.size() < gencart::kMinRomSize) original.resize(gencart::kMinRomSize);
    if ((data[0] & 8) && original.size() >= 0x110) std::memcpy(&original[0x100], "SEGA", 4);

    std::vector<std::uint8_t> image = original;
    const gencart::PatchResult r = gencart::PatchRom(image, options);

    // Every inner loop this processor can run gives the same bytes and result.
    static const std::vector<gencart::internal::ScanKernel> kernels = gencart::internal::UsableKernels();
    for (const gencart::internal::ScanKernel& kernel : kernels) {
        std::vector<std::uint8_t> other = original;
        const gencart::PatchResult k = gencart::internal::PatchRomWith(kernel, other, options);
        Check(other == image);
        Check(k.success == r.success && k.looksLikeRom == r.looksLikeRom && k.portSwaps == r.portSwaps);
        Check(k.checksumWasValid == r.checksumWasValid && k.checksumFixed == r.checksumFixed);
        Check(k.oldChecksum == r.oldChecksum && k.newChecksum == r.newChecksum);
        Check(k.modified == r.modified && k.message == r.message);
    }
    Check(image.size() == original.size());
    Check(r.success == r.looksLikeRom);
    Check(r.looksLikeRom == PlainLooksLikeRom(original));
    Check(r.looksLikeRom == gencart::LooksLikeRom(original.data(), original.size(), original.size()));

    if (!r.looksLikeRom) {
        Check(image == original);
        Check(!r.modified && !r.checksumFixed && !r.checksumWasValid);
        Check(r.portSwaps == 0 && r.oldChecksum == 0 && r.newChecksum == 0);
        Check(r.message == gencart::kRejectionText);
        return 0;
    }

    // The same work done the slow, obvious way.
    std::vector<std::uint8_t> expected = original;
    const int swaps = options.swapPorts ? PlainSwap(expected) : 0;
    const std::uint16_t oldSum = Stored(original);
    const std::uint16_t sumAfter = PlainSum(expected);
    const bool repair = options.fixChecksum && sumAfter != Stored(expected);
    if (repair) {
        expected[0x18E] = static_cast<std::uint8_t>(sumAfter >> 8);
        expected[0x18F] = static_cast<std::uint8_t>(sumAfter);
    }
    Check(image == expected);
    Check(r.portSwaps == swaps);
    Check(r.oldChecksum == oldSum);
    Check(r.checksumWasValid == (PlainSum(original) == oldSum));
    Check(gencart::ImageSum(original.data(), original.size()) == PlainSum(original));
    Check(r.newChecksum == (options.fixChecksum ? sumAfter : oldSum));
    Check(r.checksumFixed == repair);
    Check(r.modified == (image != original));
    Check(r.message == ((options.swapPorts && swaps == 0) ? gencart::kNoReferenceText : gencart::kSuccessText));

    // A repaired checksum holds: a second repair finds nothing to do.
    if (options.fixChecksum) {
        Check(Stored(image) == PlainSum(image));
        std::vector<std::uint8_t> again = image;
        const gencart::PatchResult r2 = gencart::PatchRom(again, {false, true});
        Check(!r2.modified && r2.checksumWasValid && again == image);
    }

    // The swap undoes itself: same offsets, same count, the image as it was.
    if (options.swapPorts) {
        std::vector<std::uint8_t> twice = original;
        const gencart::PatchResult first = gencart::PatchRom(twice, {true, false});
        const gencart::PatchResult second = gencart::PatchRom(twice, {true, false});
        Check(first.portSwaps == second.portSwaps);
        Check(twice == original);
    }
    return 0;
}
