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

#include "bench/plain_engine.h"
#include "gencart/gencart.h"
#include "gencart/scan_kernels.h"

#include "fuzz_check.h"

namespace {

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
        Check(plain::SameResult(k, r));
    }
    Check(image.size() == original.size());
    // The same work done the slow, obvious way.
    std::vector<std::uint8_t> expected = original;
    Check(plain::SameResult(r, plain::PatchRom(expected, options)));
    Check(image == expected);
    Check(gencart::ImageSum(original.data(), original.size()) == plain::Sum(original));
    Check(r.modified == (image != original));
    Check(r.success == r.looksLikeRom);
    Check(r.looksLikeRom == gencart::LooksLikeRom(original.data(), original.size(), original.size()));

    if (!r.looksLikeRom) {
        Check(image == original);
        Check(!r.modified && !r.checksumFixed && !r.checksumWasValid);
        Check(r.portSwaps == 0 && r.oldChecksum == 0 && r.newChecksum == 0);
        Check(r.message == gencart::kRejectionText);
        return 0;
    }

    // A repaired checksum holds: a second repair finds nothing to do.
    if (options.fixChecksum) {
        Check(Stored(image) == plain::Sum(image));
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
