// The engine's inner loops, one per instruction set, chosen once at run time.
// Internal to the engine; tests and benchmarks use it to run every loop this
// processor can run against the plain definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gencart/gencart.h"

namespace gencart {
namespace internal {

// One pass over an image: the image sum as received and after the rewrite,
// and the number of references rewritten.
struct PassTotals {
    std::uint16_t sumBefore = 0;
    std::uint16_t sumAfter = 0;
    std::int32_t swaps = 0;
};

struct ScanKernel {
    const char* name;
    // Rewrites every port register reference in data[0..size) and sums
    // data[kSumStart..size), in one read of the image. Needs size >= kMinRomSize.
    PassTotals (*scanAndSum)(std::uint8_t* data, std::size_t size);
    // The image sum alone; 0 for size <= kSumStart.
    std::uint16_t (*sum)(const std::uint8_t* data, std::size_t size);
};

// Every kernel this processor can run, the one PatchRom uses first and the
// portable one last.
std::vector<ScanKernel> UsableKernels();

// PatchRom with a chosen kernel.
PatchResult PatchRomWith(const ScanKernel& kernel, std::vector<std::uint8_t>& image, const PatchOptions& options);

}  // namespace internal
}  // namespace gencart
