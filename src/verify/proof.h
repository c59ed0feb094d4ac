// What the runs of a ROM in the emulator prove: the original and the patched
// image each played under the same input scripts, their screens compared at
// every checkpoint and their I/O register accesses counted. No I/O here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace joyvert::verify {

// The I/O registers whose accesses are counted (0xA10000-0xA1001F), by address.
inline constexpr std::uint32_t kVersion = 0xA10001;
inline constexpr std::uint32_t kPort1Data = 0xA10003;
inline constexpr std::uint32_t kPort2Data = 0xA10005;
inline constexpr std::uint32_t kExpansionData = 0xA10007;
inline constexpr std::uint32_t kPort1Control = 0xA10009;
inline constexpr std::uint32_t kPort2Control = 0xA1000B;
inline constexpr std::uint32_t kExpansionControl = 0xA1000D;

// Reads and writes of each register over one run.
struct Census {
    std::map<std::uint32_t, std::uint64_t> reads;
    std::map<std::uint32_t, std::uint64_t> writes;
    bool operator==(const Census& other) const { return reads == other.reads && writes == other.writes; }
};

// The census with port 1 and port 2 (data and control) exchanged: what a
// true swap of the original's counts looks like.
Census Exchanged(const Census& census);

// One run of one image under one input script.
struct Run {
    std::vector<std::uint64_t> screens;  // screen hash at each checkpoint (every N frames from frame N), in order
    Census census;
    // Not played: the run of this script, whose input differs only on pads
    // that run never read. Empty when played.
    std::string sameAs;
};

// The input scripts. Every image is run under the four its role needs:
// the original under Pad1, Idle, Pad2 and Both; the patched image under
// Pad2, Idle, Pad1 and BothExchanged.
enum class Script { Idle, Pad1, Pad2, Both, BothExchanged };
const char* ScriptName(Script script);  // "idle", "pad1", ...
std::vector<Script> OriginalScripts();
std::vector<Script> PatchedScripts();

struct ImageRuns {
    std::map<Script, Run> runs;
};

// One claim: the patched image under one script shows what the original
// showed under another, at every checkpoint.
enum class ClaimId { Idle, Pad2AsPad1, Pad1AsPad2, BothExchanged };
struct Claim {
    ClaimId id = ClaimId::Idle;
    bool holds = true;
    int firstDifference = -1;  // frame of the first checkpoint that differs; -1 when none
    bool censusExchanged = true;  // the patched counts are the original's, ports exchanged
};
const char* ClaimName(ClaimId id);  // "idle", "pad2_as_pad1", ...

enum class Verdict { Verified, Differs, Unsure };
const char* VerdictName(Verdict verdict);  // "verified", "differs", "unsure"

struct Proof {
    Verdict verdict = Verdict::Unsure;
    std::vector<Claim> claims;        // in the order above
    int frames = 0;                   // frames each script ran
    int firstDifference = -1;         // earliest frame where a claim fails
    bool reacted = false;             // the original's screens answered some input
    bool padLost[2] = {false, false}; // pad 1, pad 2: now reaches no player (the expansion port is polled instead)
    bool censusExact = true;          // every run's counts are the exchange of the original's
    std::string text;                 // what follows "name - " on the report line
};

// Compares the runs. Run::screens[i] is the screen at frame
// (i + 1) * checkpointEvery. Runs missing from either side
// count as differing from their first checkpoint.
Proof Compare(const ImageRuns& original, const ImageRuns& patched, int frames, int checkpointEvery);

// "1,800": a count with thousands separated, as the report lines write them.
std::string Grouped(long long value);

}  // namespace joyvert::verify
