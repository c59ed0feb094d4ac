// What the 68000 code of a cartridge image does with the controller ports,
// found by reading the code reached from the vectors, and the same-length
// rewrites that keep both players once port 1 and port 2 are swapped.
// Pure: no I/O, standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace m68k {

// The four I/O addresses whose absolute references the swap exchanges.
inline constexpr std::uint32_t kPort1Data = 0xA10003;
inline constexpr std::uint32_t kPort2Data = 0xA10005;
inline constexpr std::uint32_t kPort3Data = 0xA10007;
inline constexpr std::uint32_t kPort1Ctrl = 0xA10009;
inline constexpr std::uint32_t kPort2Ctrl = 0xA1000B;
inline constexpr std::uint32_t kPort3Ctrl = 0xA1000D;

// True for the four addresses the swap exchanges.
inline constexpr bool IsPadPort(std::uint32_t address) {
    return address == kPort1Data || address == kPort2Data || address == kPort1Ctrl || address == kPort2Ctrl;
}

// The address the swap makes of a 32-bit literal: port 1 and port 2
// registers exchanged, anything else unchanged.
std::uint32_t SwappedAddress(std::uint32_t address);

// True for addresses of the console's I/O register block (0xA10000-0xA1001F).
bool IsIoAddress(std::uint32_t address);

// Plain name of an I/O register ("port 1 data", "expansion control",
// "version"), or an empty string outside the I/O block.
std::string IoRegisterName(std::uint32_t address);

enum class AccessForm : std::uint8_t {
    Absolute,  // the address is written in the instruction
    Based,     // through an address register whose value is known
    Indexed,   // a known constant plus an unknown index
};

// One instruction's access to an I/O register, as the code is now and as it
// would be after the swap alone.
struct PortAccess {
    std::uint32_t address = 0;  // of the instruction in the image
    AccessForm form = AccessForm::Absolute;
    std::uint8_t baseReg = 0;  // An of Based and Indexed accesses
    bool read = false;
    bool write = false;
    // The register reached (index 0 for an indexed access), now and after the swap.
    std::uint32_t target = 0;
    std::uint32_t targetAfterSwap = 0;
    // Indexed: +1 when the index is added to the constant, -1 when subtracted,
    // and the register reached with an index of 2 (the second pad).
    int indexSign = 0;
    std::uint32_t secondTarget = 0;
    std::uint32_t secondTargetAfterSwap = 0;
    // A write of a value the code fixes (move.b #$40,(a0)): that value.
    bool valueKnown = false;
    std::uint32_t value = 0;
};

// One same-length change of an instruction's bytes.
struct Rewrite {
    std::uint32_t address = 0;  // first byte of the instruction(s)
    std::uint8_t length = 0;    // 2..16
    std::array<std::uint8_t, 16> before{};
    std::array<std::uint8_t, 16> after{};
    std::string text;  // e.g. "addq.w #2,a1 -> subq.w #2,a1"
};

// Something that would need a rewrite to keep both players but cannot have
// one of the same length.
struct Unsure {
    std::uint32_t address = 0;
    std::string reason;
};

// What the swap alone does to the two players, as far as the code tells.
enum class PlainVerdict : std::uint8_t {
    NoAccess,  // no pad access in the code reached, and nothing left unknown
    Kept,      // every pad access reaches the other pad (or all stay as they were)
    Lost,      // a pad access reaches something else, or the pads no longer match
    Unsure,    // no loss seen, but the code's use of the ports is not known everywhere
};

struct Analysis {
    std::size_t imageSize = 0;
    std::size_t reachedBytes = 0;         // bytes of instructions reached from the vectors
    std::size_t reachedInstructions = 0;
    std::size_t entryPoints = 0;          // distinct vector targets inside the image
    std::size_t unfollowedJumps = 0;      // jumps and calls whose target is not known
    bool budgetExceeded = false;          // gave up before the end (pathological image)
    std::string stoppedEarly;             // then why: its memory or its work limit, or a failure
    std::vector<PortAccess> accesses;     // in address order
    // Where paths meet with different I/O addresses in one register (a base
    // stepped in a loop, say): accesses from there on are not known.
    std::vector<std::uint32_t> lostTrack;
    // The rewrites that keep both players when they go together with the
    // swap; empty when none is needed or when one that is needed cannot be
    // made (then `unsure` says why and nothing should be rewritten).
    std::vector<Rewrite> rewrites;
    // The rewrites were found where the code is not followed everywhere (a
    // player lost only in a switch's cases, code not reached past a jump not
    // followed, a register that may hold a port address): each one turns an
    // index site whose value reaches only accesses that are known, and
    // everything else is left as the swap alone leaves it. Then whether both
    // players are kept is told only when nothing but such a switch was in doubt.
    bool rewritesPartial = false;
    // With rewritesPartial: index sites left alone since their value reaches
    // a place not followed.
    std::vector<Unsure> sitesLeft;
    std::vector<Unsure> unsure;
    PlainVerdict verdict = PlainVerdict::NoAccess;
    // Why the verdict cannot be told, where: an access through a register
    // that may hold a port address, a port address kept in memory, code not
    // reached past a jump not followed, an analysis cut short.
    std::vector<Unsure> doubts;
};

// Reads the code reachable from the vector table of a plain (not interleaved)
// image and reports its I/O register accesses and the rewrites.
Analysis Analyze(const std::uint8_t* image, std::size_t size);

// The report of an analysis that failed (for lack of memory, say): nothing
// known, nothing to rewrite, and why it stopped.
Analysis FailedAnalysis(std::size_t size, const std::string& why);

// Puts the rewrites' bytes into the image (before the swap). Returns false,
// changing nothing, when a rewrite's old bytes are not those of the image.
bool ApplyRewrites(std::uint8_t* image, std::size_t size, const std::vector<Rewrite>& rewrites);

}  // namespace m68k
