// The comparison behind joyvert-cli --verify, on made-up runs: no MAME here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/mame.h"
#include "verify/proof.h"
#include "verify/sha256.h"

using namespace joyvert::verify;

namespace {

// Checkpoint i, counted from 0, stands for frame (i + 1) * kEvery: the third letter of a strip is
// frame 180, the fifth is frame 300.
constexpr int kEvery = 60;
constexpr int kFrames = 300;  // five checkpoints

// Screens: a letter per checkpoint, so that a case reads as a picture strip.
std::vector<std::uint64_t> Screens(const std::string& strip) {
    // Each letter's character code serves as the screen's hash. The comparison needs only equal or
    // unequal, so any two different letters make a difference.
    return std::vector<std::uint64_t>(strip.begin(), strip.end());
}

Census Counts(std::map<std::uint32_t, std::uint64_t> reads, std::map<std::uint32_t, std::uint64_t> writes = {}) {
    return {std::move(reads), std::move(writes)};
}

// A game reading pad 1 and pad 2 each once a frame: what a true swap turns
// into the same counts with the ports exchanged.
const Census kTwoPads = Counts({{kVersion, 1}, {kPort1Data, 300}, {kPort2Data, 300}},
                               {{kPort1Control, 1}, {kPort2Control, 1}});

// The four strips are named after the pads of the original game. One census serves all four runs
// of a side, and a case that gives none gets kTwoPads, which is its own exchange.
struct Side {
    std::string idle, pad1, pad2, both;
    Census census = kTwoPads;
};

// The original's runs under its scripts; the patched image's under its
// own (pad 2's pattern where the original had pad 1's).
ImageRuns Original(const Side& s) {
    ImageRuns runs;
    runs.runs[Script::Idle] = {Screens(s.idle), s.census, {}};
    runs.runs[Script::Pad1] = {Screens(s.pad1), s.census, {}};
    runs.runs[Script::Pad2] = {Screens(s.pad2), s.census, {}};
    runs.runs[Script::Both] = {Screens(s.both), s.census, {}};
    return runs;
}
// The strips of pad 1 and pad 2 are filed under each other's script here. Identical Sides passed
// to Original and Patched therefore describe a perfect swap, and a changed letter in the pad2
// strip is a fault seen while pad 1 is played.
ImageRuns Patched(const Side& s) {
    ImageRuns runs;
    runs.runs[Script::Idle] = {Screens(s.idle), s.census, {}};
    runs.runs[Script::Pad2] = {Screens(s.pad1), s.census, {}};
    runs.runs[Script::Pad1] = {Screens(s.pad2), s.census, {}};
    runs.runs[Script::BothExchanged] = {Screens(s.both), s.census, {}};
    return runs;
}

TEST(VerifyCensus, PortsOneAndTwoTradePlacesDataAndControlTheRestStays) {
    const Census before = Counts({{kVersion, 1}, {kPort1Data, 7}, {kPort2Data, 3}, {kExpansionData, 2}},
                                 {{kPort1Control, 5}, {kPort2Control, 0}, {kExpansionControl, 4}});
    // The data reads 7 and 3 trade places, while the version and expansion counts keep theirs.
    const Census after = Exchanged(before);
    EXPECT_EQ(after.reads, (std::map<std::uint32_t, std::uint64_t>{
                               {kVersion, 1}, {kPort1Data, 3}, {kPort2Data, 7}, {kExpansionData, 2}}));
    // A zero count is no access: it does not stand for one on the partner.
    EXPECT_EQ(after.writes, (std::map<std::uint32_t, std::uint64_t>{{kPort2Control, 5}, {kExpansionControl, 4}}));
    // Exchanging twice gives the first census back, except for the zero write count of port 2,
    // which the first exchange dropped.
    EXPECT_EQ(Exchanged(after), Counts(before.reads, {{kPort1Control, 5}, {kExpansionControl, 4}}));
}

// firstDifference is a frame number, not a checkpoint index, and -1 when no screen differs. text
// is the whole line expected, so a change of wording in Compare has to be made here too.
struct Case {
    const char* what;
    Side original;
    Side patched;
    Verdict verdict;
    int firstDifference;
    std::string text;
};

TEST(VerifyCompare, VerdictFirstDifferenceAndLine) {
    // One player's game that reads both ports through a single base address. An exact exchange
    // would leave both counts at 300 on ports 1 and 2, so the swapped census below does not match
    // one, and the verdict has to rest on the screens.
    const Census onePadByBasePlusTwo = Counts({{kPort1Data, 300}, {kPort2Data, 300}});
    // After the plain swap the base starts at port 2 and its +2 reaches the expansion port.
    const Census onePadSwapped = Counts({{kPort2Data, 300}, {kExpansionData, 300}});
    // In the third case pad 2's strip goes from "afghi" to "afaaa": the first two letters agree
    // and the third does not, which gives frame 180. Where several claims fail, the smallest frame
    // decides: "abcdX" fails at 300 but "aXklm" at 120, so the line speaks of both pads. A strip
    // cut to "abc" has no fourth screen and differs at 240. Census differences alone only alter
    // the wording of a verified result.
    const std::vector<Case> cases = {
        {"a true swap where both pads act", {"aaaaa", "abcde", "afghi", "ajklm"}, {"aaaaa", "abcde", "afghi", "ajklm"},
         Verdict::Verified, -1,
         "pad 2 now plays as pad 1 did and pad 1 as pad 2 did (300 frames, screens identical)"},
        {"a one-player game whose pad 2 reads went to the expansion port",
         {"aaaaa", "abcde", "aaaaa", "abcde", onePadByBasePlusTwo},
         {"aaaaa", "abcde", "aaaaa", "abcde", onePadSwapped}, Verdict::Verified, -1,
         "pad 2 plays as pad 1 did; pad 1 now reaches no player (the expansion port is polled instead)"},
        {"pad 1 drives nobody from the third checkpoint",
         {"aaaaa", "abcde", "afghi", "ajklm"}, {"aaaaa", "abcde", "afaaa", "ajkaa"}, Verdict::Differs, 180,
         "from frame 180, pad 1 does not do what pad 2 did"},
        {"two claims fail at one frame: the first in order is named",
         {"aaaaa", "abcde", "afghi", "ajklm"}, {"aaaaa", "abXde", "afXhi", "ajklm"}, Verdict::Differs, 180,
         "from frame 180, pad 2 does not do what pad 1 did"},
        {"the earliest difference wins over the order of the claims",
         {"aaaaa", "abcde", "afghi", "ajklm"}, {"aaaaa", "abcdX", "afghi", "aXklm"}, Verdict::Differs, 120,
         "from frame 120, both pads together (patterns exchanged) do not do what they did"},
        {"the game does not do the same thing idle",
         {"abcde", "abcde", "abcde", "abcde"}, {"abcdX", "abcde", "abcde", "abcde"}, Verdict::Differs, 300,
         "from frame 300, with no input the patched game does not do what the original did"},
        {"no input changes the screen",
         {"aaaaa", "aaaaa", "aaaaa", "aaaaa"}, {"aaaaa", "aaaaa", "aaaaa", "aaaaa"}, Verdict::Unsure, -1,
         "pad 1 changed nothing on screen in 300 frames: the game did not react to the test input"},
        {"screens agree but the counts are no exact exchange (and the expansion port is not read more)",
         {"aaaaa", "abcde", "afghi", "ajklm"},
         {"aaaaa", "abcde", "afghi", "ajklm", Counts({{kPort1Data, 299}, {kPort2Data, 300}})}, Verdict::Verified, -1,
         "pad 2 now plays as pad 1 did and pad 1 as pad 2 did (300 frames, screens identical; the I/O register "
         "counts are not an exact exchange)"},
        {"a run cut short differs where it ends",
         {"aaaaa", "abcde", "afghi", "ajklm"}, {"aaaaa", "abc", "afghi", "ajklm"}, Verdict::Differs, 240,
         "from frame 240, pad 2 does not do what pad 1 did"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Proof proof = Compare(Original(c.original), Patched(c.patched), kFrames, kEvery);
        EXPECT_EQ(proof.verdict, c.verdict);
        EXPECT_EQ(proof.firstDifference, c.firstDifference);
        EXPECT_EQ(proof.text, c.text);
        // All four claims are reported whatever the verdict, also when an early one has already
        // failed.
        ASSERT_EQ(proof.claims.size(), 4u);
    }
}

TEST(VerifyCompare, EachClaimKeepsItsOwnFirstDifferenceAndCensus) {
    const Side original{"aaaaa", "abcde", "afghi", "ajklm"};
    // The pad2 strip equals the idle one, so playing pad 1 on the patched image changes nothing on
    // screen. Together with the expansion port reads set below, that makes pad 1 count as lost.
    Side patched{"aaaaa", "abcde", "aaaaa", "ajkXX"};
    patched.census = Counts({{kPort2Data, 300}, {kExpansionData, 300}});
    const Proof proof = Compare(Original(original), Patched(patched), kFrames, kEvery);
    // Index 0 is pad 1 and index 1 is pad 2, named as on the patched game.
    EXPECT_TRUE(proof.padLost[0]);
    EXPECT_FALSE(proof.padLost[1]);
    EXPECT_EQ(proof.text, "from frame 120, pad 1 does not do what pad 2 did; pad 1 now reaches no player "
                          "(the expansion port is polled instead)");
    // In claim order: idle, pad 2 as pad 1, pad 1 as pad 2, both. "afghi" against "aaaaa" parts at
    // the second letter, frame 120, and "ajklm" against "ajkXX" at the fourth, frame 240.
    const int expected[] = {-1, -1, 120, 240};
    for (std::size_t i = 0; i < proof.claims.size(); ++i) {
        SCOPED_TRACE(ClaimName(proof.claims[i].id));
        EXPECT_EQ(proof.claims[i].firstDifference, expected[i]);
        EXPECT_EQ(proof.claims[i].holds, expected[i] < 0);
        // The census is judged apart from the screens: the first two claims hold although their
        // counts are no exchange.
        EXPECT_FALSE(proof.claims[i].censusExchanged);
    }
}

TEST(VerifyCompare, AMissingRunDiffersFromTheFirstCheckpoint) {
    ImageRuns patched = Patched({"aaaaa", "abcde", "afghi", "ajklm"});
    // With the run gone there is no screen to set against the original's, so the claim fails at
    // the first checkpoint, frame 60, instead of being skipped.
    patched.runs.erase(Script::BothExchanged);
    const Proof proof = Compare(Original({"aaaaa", "abcde", "afghi", "ajklm"}), patched, kFrames, kEvery);
    EXPECT_EQ(proof.verdict, Verdict::Differs);
    EXPECT_EQ(proof.firstDifference, 60);
}

TEST(VerifyRuns, TheScriptsOutputIsReadBackAndAnythingElseRefused) {
    ImageRuns runs;
    // Each run stands between "run" and "end", and "done" closes the whole output. Hashes and
    // register addresses are hexadecimal, but counts are decimal: "read A10003 12" gives twelve
    // reads of kPort1Data.
    ASSERT_TRUE(ParseRuns("run pad1\nscreen 60 00000000000000AB\nscreen 120 FFFFFFFFFFFFFFFF\n"
                          "read A10003 12\nwrite A10009 1\nend\nrun idle\nend\ndone\n",
                          runs));
    EXPECT_EQ(runs.runs[Script::Pad1].screens, (std::vector<std::uint64_t>{0xAB, 0xFFFFFFFFFFFFFFFFull}));
    EXPECT_EQ(runs.runs[Script::Pad1].census, Counts({{kPort1Data, 12}}, {{kPort1Control, 1}}));
    EXPECT_TRUE(runs.runs[Script::Idle].screens.empty());
    // A hash needs all sixteen digits: "12" is a valid number and is still refused, since a line
    // broken off midway would look just like it.
    for (const char* bad : {"run pad1\nend\n",                    // cut short: no "done"
                            "run pad9\nend\ndone\n",              // a script it does not know
                            "run pad1\nscreen 60 12\nend\ndone\n",  // a hash cut short
                            "run pad1\nscreen 60 ZZZZZZZZZZZZZZZZ\nend\ndone\n",  // no number
                            "error the saved state did not load\n"}) {
        SCOPED_TRACE(bad);
        ImageRuns ignored;
        EXPECT_FALSE(ParseRuns(bad, ignored));
    }
}

TEST(VerifyText, CountsAreGroupedByThousands) {
    const std::pair<long long, const char*> cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1800, "1,800"},
                                                       {1234567, "1,234,567"}};
    // Commas go in from the right after every three digits, so 999 has none and 1234567 has two.
    for (const auto& [value, text] : cases) EXPECT_EQ(Grouped(value), text);
}

// The cache names its entries by this hash: the published test vectors,
// and one fed in pieces across block boundaries.
TEST(VerifyCacheKey, Sha256KnownAnswers) {
    // The 56-byte text is the longest here that fits one 64-byte block, yet its padding does not:
    // the marker byte and the 8-byte length make 65, so a second block is needed.
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [text, digest] : cases) {
        Sha256 whole;
        whole.Update(text);
        EXPECT_EQ(whole.HexDigest(), digest);
        Sha256 pieces;
        // Fed byte by byte, the digest must not depend on how the input was divided. For the empty
        // text this loop never runs, and HexDigest works without any Update.
        for (char c : text) pieces.Update(&c, 1);
        EXPECT_EQ(pieces.HexDigest(), digest);
    }
    Sha256 million;
    const std::string block(1000, 'a');
    // A thousand bytes are 15 blocks and 40 bytes over, so most updates start with a partly filled
    // block.
    for (int i = 0; i < 1000; ++i) million.Update(block);
    EXPECT_EQ(million.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace

// MAME crashes at random on cartridges over 8 MiB: those are refused before
// it starts, always with the same words, whichever run would have failed first.
TEST(VerifyRunImage, ImagesMameCannotRunAreRefusedBeforeItStarts) {
    // The size in the message is rounded up: one byte over the limit reads 8.1 MiB, never the 8
    // MiB that is allowed. An exact 32 MiB is shown without a decimal.
    const struct Case {
        std::size_t size;
        const char* error;  // null: MAME was to be started
    } cases[] = {
        {kLargestImage, nullptr},
        {kLargestImage + 1, "too large for MAME: 8.1 MiB (MAME runs cartridges of up to 8 MiB; larger ones crash it)"},
        {std::size_t{32} << 20, "too large for MAME: 32 MiB (MAME runs cartridges of up to 8 MiB; larger ones crash it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The request holds only a pointer to the image, so the vector has to live until RunImage
        // returns.
        const std::vector<std::uint8_t> image(c.size, 0x4E);
        ImageRequest request;
        // No program has this name, so even an image of the permitted size ends in an error. The
        // wording then tells whether the size check or the start of MAME stopped the run.
        request.mame = "no-such-mame-here";
        request.image = &image;
        request.scripts = {Script::Idle};
        const ImageResult result = RunImage(request);
        EXPECT_FALSE(result.ok);
        if (c.error != nullptr) {
            EXPECT_EQ(result.error, c.error);
        } else {
            // rfind with position 0 matches only at the beginning, which leaves the rest of the
            // message, the reason for the failure, free to vary.
            EXPECT_EQ(result.error.rfind("MAME could not be started", 0), 0u) << result.error;
        }
    }
}
