// The controller analysis on hostile images: vectors pointing anywhere (odd,
// outside, into the middle of instructions), loops, calls into themselves,
// large images made by repeating the input. It must end, stay inside the
// image, and its rewrites together with the swap must be their own inverse:
// a second pass with the same options gives back the original bytes.
#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gencart/gencart.h"
#include "m68k/analyze.h"

#include "fuzz_check.h"

namespace {

// Rewrites then the swap alone, as the file job does with --both-players.
std::vector<std::uint8_t> BothPlayers(const std::vector<std::uint8_t>& in, m68k::Analysis& analysis) {
    std::vector<std::uint8_t> image = in;
    analysis = m68k::Analyze(image.data(), image.size());
    Check(analysis.reachedBytes <= image.size());
    for (const m68k::PortAccess& a : analysis.accesses) Check(a.address < image.size());
    for (const m68k::Rewrite& w : analysis.rewrites) {
        Check(w.length >= 2 && w.length <= 16);
        Check(std::size_t{w.address} + w.length <= image.size());
    }
    Check(analysis.unsure.empty() || analysis.rewrites.empty());
    Check(m68k::ApplyRewrites(image.data(), image.size(), analysis.rewrites));
    gencart::PatchOptions options;
    options.swapPorts = true;
    gencart::PatchRom(image, options);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    std::vector<std::uint8_t> image(data + 1, data + size);
    // Large images: the input repeated (loops and calls across copies).
    if (control & 1) {
        const std::size_t want = (control & 2) ? (std::size_t{1} << 20) : (std::size_t{1} << 16);
        const std::size_t n = image.size();
        image.resize(std::max(want, n));
        for (std::size_t i = n; i < image.size(); ++i) image[i] = image[i % n];
    }
    if (image.size() < gencart::kMinRomSize) image.resize(gencart::kMinRomSize);
    // The file job analyses ROMs only, and only a ROM gets the swap.
    std::copy_n("SEGA", 4, image.begin() + gencart::kConsoleNameOffset);
    // Most inputs get a reset vector into their own bytes; the others keep
    // whatever vectors their bytes make.
    if (control & 4) {
        const std::uint32_t entry = (control & 8) ? 0x201 : 0x200;
        image[4] = 0;
        image[5] = static_cast<std::uint8_t>(entry >> 16);
        image[6] = static_cast<std::uint8_t>(entry >> 8);
        image[7] = static_cast<std::uint8_t>(entry);
    }

    m68k::Analysis first;
    const std::vector<std::uint8_t> once = BothPlayers(image, first);
    Check(once.size() == image.size());
    m68k::Analysis second;
    const std::vector<std::uint8_t> twice = BothPlayers(once, second);
    Check(twice == image);
    Check(second.rewrites.size() == first.rewrites.size());
    return 0;
}
