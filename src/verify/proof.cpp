/*
 * Judges a patched image by its runs against the original's, working only on data already
 * gathered. Compare walks a fixed table of script pairings, looks for the first checkpoint where
 * the paired screens part, and checks the register counts against the original's with the two
 * ports exchanged. Screens decide whether a claim holds; the counts only add that a pad was lost
 * to the expansion port or that the exchange was not exact. The verdict and its sentence are then
 * chosen from these findings in a fixed order of precedence.
 */
#include "verify/proof.h"

#include <algorithm>
#include <utility>

namespace joyvert::verify {
namespace {

// Its own inverse: applying it twice gives the address back. Registers outside the two pad ports,
// such as the version and expansion registers, map to themselves.
std::uint32_t PartnerOf(std::uint32_t address) {
    switch (address) {
        case kPort1Data: return kPort2Data;
        case kPort2Data: return kPort1Data;
        case kPort1Control: return kPort2Control;
        case kPort2Control: return kPort1Control;
        default: return address;
    }
}

// No two addresses share a partner, so no entry overwrites another. Zero counts are dropped, which
// leaves the result in the same form as NonZero gives.
std::map<std::uint32_t, std::uint64_t> ExchangedCounts(const std::map<std::uint32_t, std::uint64_t>& counts) {
    std::map<std::uint32_t, std::uint64_t> out;
    for (const auto& [address, n] : counts)
        if (n != 0) out[PartnerOf(address)] = n;
    return out;
}

// Map equality tells an address with count 0 from an absent one, so zeros must go before a census
// is compared.
std::map<std::uint32_t, std::uint64_t> NonZero(const std::map<std::uint32_t, std::uint64_t>& counts) {
    std::map<std::uint32_t, std::uint64_t> out;
    for (const auto& [address, n] : counts)
        if (n != 0) out[address] = n;
    return out;
}

std::uint64_t CountOf(const std::map<std::uint32_t, std::uint64_t>& counts, std::uint32_t address) {
    const auto it = counts.find(address);
    return it == counts.end() ? 0 : it->second;
}

std::uint64_t ExpansionAccesses(const Census& census) {
    return CountOf(census.reads, kExpansionData) + CountOf(census.reads, kExpansionControl) +
           CountOf(census.writes, kExpansionData) + CountOf(census.writes, kExpansionControl);
}

// Index of the first checkpoint where the two differ, or -1. A run cut
// short differs where it ends.
int FirstDifference(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    // With 30 checkpoints against 20 and the first 20 equal, the result is 20, the first index
    // only one run has.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<int>(i);
    if (a.size() != b.size()) return static_cast<int>(n);
    return -1;
}

// The failure text follows "from frame N, " in the report, hence no capital and no full stop.
struct Pairing {
    ClaimId id;
    Script original;
    Script patched;
    const char* failure;
};
constexpr Pairing kPairings[] = {
    {ClaimId::Idle, Script::Idle, Script::Idle, "with no input the patched game does not do what the original did"},
    {ClaimId::Pad2AsPad1, Script::Pad1, Script::Pad2, "pad 2 does not do what pad 1 did"},
    {ClaimId::Pad1AsPad2, Script::Pad2, Script::Pad1, "pad 1 does not do what pad 2 did"},
    {ClaimId::BothExchanged, Script::Both, Script::BothExchanged,
     "both pads together (patterns exchanged) do not do what they did"},
};

// Starts with a space because it is appended directly to a pad number.
const char* const kExpansionNote = " now reaches no player (the expansion port is polled instead)";

}  // namespace

Census Exchanged(const Census& census) { return {ExchangedCounts(census.reads), ExchangedCounts(census.writes)}; }

const char* ScriptName(Script script) {
    switch (script) {
        case Script::Idle: return "idle";
        case Script::Pad1: return "pad1";
        case Script::Pad2: return "pad2";
        case Script::Both: return "both";
        case Script::BothExchanged: return "both_exchanged";
    }
    return "?";
}

// The script whose screens make the report's picture comes first: it is
// always played, and the others may repeat an earlier one (see runner.lua).
std::vector<Script> OriginalScripts() { return {Script::Pad1, Script::Idle, Script::Pad2, Script::Both}; }
// Position by position these are the counterparts of OriginalScripts: the patched image gets on
// pad 2 what the original got on pad 1.
std::vector<Script> PatchedScripts() { return {Script::Pad2, Script::Idle, Script::Pad1, Script::BothExchanged}; }

const char* ClaimName(ClaimId id) {
    switch (id) {
        case ClaimId::Idle: return "idle";
        case ClaimId::Pad2AsPad1: return "pad2_as_pad1";
        case ClaimId::Pad1AsPad2: return "pad1_as_pad2";
        case ClaimId::BothExchanged: return "both_exchanged";
    }
    return "?";
}

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Verified: return "verified";
        case Verdict::Differs: return "differs";
        case Verdict::Unsure: return "unsure";
    }
    return "?";
}

std::string Grouped(long long value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    // Commas go in from the right, so positions still to come stay valid: 1234567 becomes 1234,567
    // and then 1,234,567. Three digits or fewer start at 0 or below and get none.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return value < 0 ? "-" + digits : digits;
}

Proof Compare(const ImageRuns& original, const ImageRuns& patched, int frames, int checkpointEvery) {
    Proof proof;
    proof.frames = frames;
    // Static, so the lambda can return a reference to it that stays valid. A missing script thus
    // reads as a run with no screens and no counts.
    static const Run kNone{};
    auto runOf = [](const ImageRuns& image, Script script) -> const Run& {
        const auto it = image.runs.find(script);
        return it == image.runs.end() ? kNone : it->second;
    };
    const char* firstFailure = nullptr;
    for (const Pairing& pairing : kPairings) {
        const Run& before = runOf(original, pairing.original);
        const Run& after = runOf(patched, pairing.patched);
        Claim claim;
        claim.id = pairing.id;
        int at = FirstDifference(before.screens, after.screens);
        // Two empty runs would compare as equal, so a claim without screens on either side is made
        // to fail at the first checkpoint.
        if (before.screens.empty() || after.screens.empty()) at = 0;
        if (at >= 0) {
            claim.holds = false;
            // Index 0 is the screen at frame checkpointEvery: with 60, index 2 gives frame 180.
            claim.firstDifference = (at + 1) * checkpointEvery;
            // Strictly less, so on a tie the pairing listed first supplies the failure text.
            if (proof.firstDifference < 0 || claim.firstDifference < proof.firstDifference) {
                proof.firstDifference = claim.firstDifference;
                firstFailure = pairing.failure;
            }
        }
        const Census expected = Exchanged(before.census);
        const Census got{NonZero(after.census.reads), NonZero(after.census.writes)};
        claim.censusExchanged = expected == got;
        // This never changes the verdict; it only alters the ending of the sentence for a full
        // swap.
        if (!claim.censusExchanged) proof.censusExact = false;
        // A pad read less often than its partner was, while the expansion
        // port is read more: the pad's reads went to the expansion port.
        if (ExpansionAccesses(after.census) > ExpansionAccesses(before.census)) {
            // If the original read port 2 1,800 times, 1,800 reads are expected on port 1 here;
            // 300 would mark pad 1 as lost. One pairing is enough to set the flag for the whole
            // proof.
            if (CountOf(got.reads, kPort1Data) < CountOf(expected.reads, kPort1Data)) proof.padLost[0] = true;
            if (CountOf(got.reads, kPort2Data) < CountOf(expected.reads, kPort2Data)) proof.padLost[1] = true;
        }
        proof.claims.push_back(claim);
    }
    const Run& idle = runOf(original, Script::Idle);
    for (Script script : {Script::Pad1, Script::Pad2, Script::Both}) {
        const Run& run = runOf(original, script);
        if (!run.screens.empty() && FirstDifference(idle.screens, run.screens) >= 0) proof.reacted = true;
    }

    const std::string span = Grouped(frames) + " frames";
    std::string lost;
    for (int pad = 0; pad < 2; ++pad)
        if (proof.padLost[pad]) lost += "; pad " + std::to_string(pad + 1) + kExpansionNote;
    // A difference outranks everything else, and only this branch appends the lost pads to the
    // failure.
    if (firstFailure != nullptr) {
        proof.verdict = Verdict::Differs;
        proof.text = "from frame " + Grouped(proof.firstDifference) + ", " + firstFailure + lost;
    } else if (!proof.reacted) {
        // Matching screens prove nothing about the pads when input never changed the original's
        // picture, so this is tested before any success.
        proof.verdict = Verdict::Unsure;
        proof.text = "pad 1 changed nothing on screen in " + span + ": the game did not react to the test input";
    } else if (proof.padLost[0] && proof.padLost[1]) {
        proof.verdict = Verdict::Unsure;
        proof.text = "the screens agree over " + span +
                     ", but both pads now reach no player (the expansion port is polled instead)";
    } else if (proof.padLost[0] || proof.padLost[1]) {
        // Exactly one pad is lost here, so with pads numbered 1 and 2 the other is 3 minus it: pad
        // 1 lost gives kept 2, gone 1.
        const int kept = proof.padLost[0] ? 2 : 1;
        const int gone = 3 - kept;
        proof.verdict = Verdict::Verified;
        proof.text = "pad " + std::to_string(kept) + " plays as pad " + std::to_string(gone) + " did; pad " +
                     std::to_string(gone) + kExpansionNote;
    } else {
        proof.verdict = Verdict::Verified;
        proof.text = "pad 2 now plays as pad 1 did and pad 1 as pad 2 did (" + span + ", screens identical" +
                     (proof.censusExact ? ")" : "; the I/O register counts are not an exact exchange)");
    }
    return proof;
}

}  // namespace joyvert::verify
