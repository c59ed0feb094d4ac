/*
 * Turns one finished report of a patch, verify or restore run into one line of JSON text. The
 * three public functions work alike: each builds an object that keeps its keys in the order they
 * were added, adds the parts that apply only to some reports, and dumps it without line breaks.
 * JsonPath runs while the object is being built and fills a local string of raw bytes, so
 * AddPathBytes has to come after it. A patch report first goes through ResultForFile, which
 * adjusts the engine's result to what became of the file. There is no shared state, and the
 * reports are only read.
 */
#include "cli/json_output.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "jobs/text/name_quote.h"
#include "jobs/text/text.h"

namespace fs = std::filesystem;

namespace joyvert::cli {

namespace {

// The switch has no default, so a compiler can warn when a new format lacks a name; a value
// outside the enumerators falls through to "unknown".
const char* FormatName(joyvert::ImageFormat format) {
    switch (format) {
        case joyvert::ImageFormat::Plain: return "plain";
        case joyvert::ImageFormat::Interleaved: return "interleaved";
    }
    return "unknown";
}

// The controller report's fields, added to a file's JSON object.
void AddControllerJson(nlohmann::ordered_json& object, const joyvert::ControllerReport& report) {
    // Returning before any key is added lets a reader tell the two cases apart: no "accesses" key
    // means no analysis was made, an empty list means it ran and found none.
    if (!report.analysed) return;
    const m68k::Analysis& a = report.analysis;
    object["verdict"] = report.verdict;
    // true or false where the analysis can tell, null where it cannot
    if (joyvert::PlayersUnsure(report)) object["losesPlayer"] = nullptr;
    else object["losesPlayer"] = joyvert::LosesPlayer(report);
    object["players"] = joyvert::PlayersName(report);
    object["rewritesApplied"] = report.rewritesApplied;
    object["codeReachedBytes"] = a.reachedBytes;
    object["entryPoints"] = a.entryPoints;
    object["unfollowedJumps"] = a.unfollowedJumps;
    // Made with array() because a default-constructed value is null: an empty list has to print as
    // [] here and in the lists below.
    nlohmann::ordered_json accesses = nlohmann::ordered_json::array();
    for (const m68k::PortAccess& p : a.accesses) {
        nlohmann::ordered_json item = {
            {"address", p.address},
            {"form", joyvert::AccessFormName(p.form)},
            {"read", p.read},
            {"write", p.write},
            {"register", m68k::IoRegisterName(p.target)},
            {"registerAfterSwap", m68k::IoRegisterName(p.targetAfterSwap)},
        };
        // An absolute access has no base register, so the key is left out rather than given a
        // meaningless number. With baseReg 1 the value is "a1".
        if (p.form != m68k::AccessForm::Absolute) item["baseRegister"] = "a" + std::to_string(p.baseReg);
        // Only the indexed form carries a sign and a second register; a reader must check for
        // these keys, or check "form", before using them.
        if (p.form == m68k::AccessForm::Indexed) {
            item["indexSign"] = p.indexSign;
            item["secondRegister"] = m68k::IoRegisterName(p.secondTarget);
            item["secondRegisterAfterSwap"] = m68k::IoRegisterName(p.secondTargetAfterSwap);
        }
        accesses.push_back(std::move(item));
    }
    object["accesses"] = std::move(accesses);
    nlohmann::ordered_json lost = nlohmann::ordered_json::array();
    for (const joyvert::LostPlace& l : report.lost)
        lost.push_back({{"address", l.address}, {"player", l.player}, {"reaches", m68k::IoRegisterName(l.reaches)}});
    object["lostPlaces"] = std::move(lost);
    object["lostTrack"] = a.lostTrack;
    nlohmann::ordered_json rewrites = nlohmann::ordered_json::array();
    for (const m68k::Rewrite& w : a.rewrites) {
        // Both byte strings are cut to the same w.length, so "old" and "new" cover the same bytes
        // of the image, starting at "address".
        rewrites.push_back({{"address", w.address},
                            {"old", joyvert::HexBytes(w.before.data(), w.length)},
                            {"new", joyvert::HexBytes(w.after.data(), w.length)},
                            {"text", w.text}});
    }
    object["rewrites"] = std::move(rewrites);
    // Rewrites made where the code is followed only in part: the index sites left as the swap leaves them.
    object["rewritesPartial"] = a.rewritesPartial;
    nlohmann::ordered_json left = nlohmann::ordered_json::array();
    for (const m68k::Unsure& u : a.sitesLeft) left.push_back({{"address", u.address}, {"reason", u.reason}});
    object["sitesLeft"] = std::move(left);
    nlohmann::ordered_json unsure = nlohmann::ordered_json::array();
    for (const m68k::Unsure& u : a.unsure) unsure.push_back({{"address", u.address}, {"reason", u.reason}});
    object["leftAlone"] = std::move(unsure);
    nlohmann::ordered_json doubts = nlohmann::ordered_json::array();
    for (const m68k::Unsure& d : a.doubts) doubts.push_back({{"address", d.address}, {"reason", d.reason}});
    object["cannotTell"] = std::move(doubts);
    // Present only when there is a reason to give, so the key itself tells that the analysis ended
    // early.
    if (!a.stoppedEarly.empty()) object["analysisStopped"] = a.stoppedEarly;
}

// A path for JSON: its exact text, or for a name that is not text a readable
// form, with the name's bytes left in rawBytes for "pathBytes" (else empty).
std::string JsonPath(const fs::path& path, std::string& rawBytes) {
    // Whatever the caller had in rawBytes is overwritten here, so it needs no clearing beforehand.
    rawBytes = joyvert::PathBytes(path);
    if (!joyvert::IsValidUtf8(rawBytes)) return joyvert::WideToUtf8(joyvert::DisplayPath(path));
    std::string text;
    // The swap hands the text to the return value and leaves rawBytes empty, which is what tells
    // AddPathBytes to add nothing.
    text.swap(rawBytes);
    return text;
}

// What an earlier run did to a file, or null where no earlier patch was found.
nlohmann::ordered_json EarlierJson(bool found, const joyvert::EarlierPatch& earlier) {
    // The earlier patch's fields are not looked at in this case, so callers may pass a default
    // one.
    if (!found) return nullptr;
    return {{"portsSwapped", earlier.portsSwapped},
            {"checksumFixed", earlier.checksumFixed},
            {"bothPlayers", earlier.bothPlayers}};
}

const char* MatchName(joyvert::BackupMatch match) {
    switch (match) {
        case joyvert::BackupMatch::Unrelated: return "unrelated";
        case joyvert::BackupMatch::Identical: return "identical";
        case joyvert::BackupMatch::Patched: return "patched";
    }
    return "unknown";
}

// A name that is not text cannot be given as a JSON string; its bytes can.
void AddPathBytes(nlohmann::ordered_json& object, const std::string& rawBytes) {
    // Base64 keeps the exact bytes, so a reader can still find the file when "path" holds only the
    // readable form.
    if (!rawBytes.empty()) object["pathBytes"] = joyvert::Base64(rawBytes);
}

// The engine's result as it holds for the file after the job: where nothing
// was written (an error after the engine ran, or a file already patched) the
// file keeps its bytes, so no swap, no repair and no change is claimed, and
// the message says why.
gencart::PatchResult ResultForFile(const joyvert::FileReport& report) {
    // A copy, so the report keeps the engine's own figures.
    gencart::PatchResult r = report.result;
    // Each case below either sets this or returns. A new outcome must do the same, because
    // building a std::string from a null pointer is undefined.
    const char* why = nullptr;
    switch (report.outcome) {
        case joyvert::Outcome::ReadError: why = "Could not read the file"; break;
        case joyvert::Outcome::BackupError: why = "Could not back up the file - left as it was"; break;
        case joyvert::Outcome::WriteError: why = "Could not write the file - left as it was"; break;
        case joyvert::Outcome::Changed:
            why = "Changed by another program while being patched - left as it was";
            break;
        case joyvert::Outcome::AlreadyPatched:
            r.message = report.skipReason;
            // Unlike the error outcomes further down, this one leaves success as the engine gave
            // it. A result with 4 swaps is reported with 0, and newChecksum goes back to the old
            // value.
            r.modified = false;
            r.portSwaps = 0;
            r.checksumFixed = false;
            r.newChecksum = r.oldChecksum;
            return r;
        case joyvert::Outcome::Skip:
            // A skip of the job's own (empty, not a regular file, met twice) has no engine message.
            if (r.message.empty()) r.message = report.skipReason;
            return r;
        case joyvert::Outcome::NoChange:
        case joyvert::Outcome::Ok: return r;
    }
    // Only the error outcomes get here. looksLikeRom, oldChecksum and checksumWasValid stay as the
    // engine gave them, since they describe the input and not a change to it.
    r.success = false;
    // With a system error the message reads like "Could not read the file: " followed by that
    // error; without one the colon is left out too.
    r.message = report.systemError.empty() ? std::string(why) : std::string(why) + ": " + report.systemError;
    r.modified = false;
    r.portSwaps = 0;
    r.checksumFixed = false;
    r.newChecksum = r.oldChecksum;
    return r;
}

}  // namespace

// dryRun is only written out and changes no other field: in a dry run the swaps and checksums are
// still those of the report, so a reader has to look at "dryRun" before taking them as written to
// disk.
std::string JsonLine(const joyvert::FileReport& report, const std::string& line, bool dryRun) {
    const gencart::PatchResult r = ResultForFile(report);
    std::string rawBytes;
    nlohmann::ordered_json object = {
        {"path", JsonPath(report.path, rawBytes)},
        {"outcome", joyvert::OutcomeName(report.outcome)},
        {"format", FormatName(report.format)},
        {"line", line},
        {"success", r.success},
        {"looksLikeRom", r.looksLikeRom},
        {"portSwaps", r.portSwaps},
        {"checksumWasValid", r.checksumWasValid},
        {"checksumFixed", r.checksumFixed},
        {"oldChecksum", r.oldChecksum},
        {"newChecksum", r.newChecksum},
        {"modified", r.modified},
        {"message", r.message},
        {"skipReason", report.skipReason},
        {"backupMade", report.backupMade},
        {"dryRun", dryRun},
        {"systemError", report.systemError},
        {"earlierPatch", EarlierJson(report.outcome == joyvert::Outcome::AlreadyPatched, report.earlier)},
    };
    AddPathBytes(object, rawBytes);
    // The controller keys go into the same top-level object, after the others, so their names must
    // not clash with those above.
    AddControllerJson(object, report.controller);
    // An indent of -1 keeps everything on one line, and line breaks inside strings are escaped.
    // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
    // throw and the whole line would be lost.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Keys are upper-case hexadecimal padded to six digits, so 0x200 becomes "000200". The map is
// sorted by address and the object keeps that order.
nlohmann::ordered_json CountsJson(const std::map<std::uint32_t, std::uint64_t>& counts) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // A 32-bit address takes at most eight digits and the terminator, so 16 characters are enough
    // even above the 24-bit range.
    char address[16];
    for (const auto& [at, n] : counts) {
        std::snprintf(address, sizeof address, "%06X", static_cast<unsigned>(at));
        object[address] = n;
    }
    return object;
}

nlohmann::ordered_json CensusJson(const verify::ImageRuns& image) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [script, run] : image.runs) {
        nlohmann::ordered_json counts = {{"reads", CountsJson(run.census.reads)},
                                         {"writes", CountsJson(run.census.writes)}};
        // Not played: that script's run is this one (see --verify in the README).
        if (!run.sameAs.empty()) counts["sameAs"] = run.sameAs;
        object[verify::ScriptName(script)] = std::move(counts);
    }
    return object;
}

}  // namespace

std::string VerifyJsonLine(const joyvert::VerifyReport& report, const std::string& line) {
    std::string rawBytes;
    nlohmann::ordered_json object = {
        {"path", JsonPath(report.path, rawBytes)},
        {"outcome", joyvert::VerifyOutcomeName(report.outcome)},
        {"line", line},
        {"reason", report.reason},
        {"alreadyPatched", report.alreadyPatched},
    };
    AddPathBytes(object, rawBytes);
    // The proof's keys exist only when the ROM's run succeeded; otherwise the line ends with the
    // outcome and reason, plus whatever an attempted apply adds.
    if (report.rom.ok) {
        const verify::Proof& proof = report.rom.proof;
        object["cached"] = report.rom.cached;
        object["frames"] = proof.frames;
        // A negative value means there was no difference and becomes null, while 0 is a real
        // position and stays a number. Both branches are wrapped because the conditional needs one
        // common type. The claims below follow the same rule.
        object["firstDifference"] =
            proof.firstDifference < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(proof.firstDifference);
        nlohmann::ordered_json claims = nlohmann::ordered_json::array();
        for (const verify::Claim& c : proof.claims) {
            claims.push_back({{"claim", verify::ClaimName(c.id)},
                              {"holds", c.holds},
                              {"firstDifference", c.firstDifference < 0 ? nlohmann::ordered_json(nullptr)
                                                                        : nlohmann::ordered_json(c.firstDifference)},
                              {"censusExchanged", c.censusExchanged}});
        }
        object["claims"] = std::move(claims);
        object["reacted"] = proof.reacted;
        object["pad1Lost"] = proof.padLost[0];
        object["pad2Lost"] = proof.padLost[1];
        object["censusExact"] = proof.censusExact;
        object["census"] = {{"original", CensusJson(report.rom.original)},
                            {"patched", CensusJson(report.rom.patched)}};
    }
    // Tested apart from rom.ok. The outcome inside "applied" uses the patch outcomes' names, as in
    // JsonLine, not the verify names of the outer "outcome".
    if (report.applyTried) {
        object["applied"] = {{"outcome", joyvert::OutcomeName(report.applied.outcome)},
                             {"line", joyvert::ReportLineUtf8(report.applied)},
                             {"backupMade", report.applied.backupMade},
                             {"changedSinceVerified", report.applied.notAsExpected},
                             {"systemError", report.applied.systemError}};
    }
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// "fileIs" is null when no comparison was made, and "earlierPatch" is null unless the match is
// Patched, but "keptAs" is an empty string when nothing was kept. The backup and kept paths appear
// only in readable form; "pathBytes" belongs to "path" alone.
std::string RestoreJsonLine(const joyvert::RestoreReport& report, const std::string& line, bool dryRun) {
    std::string rawBytes;
    nlohmann::ordered_json object = {
        {"path", JsonPath(report.path, rawBytes)},
        {"outcome", joyvert::RestoreOutcomeName(report.outcome)},
        {"line", line},
        {"backup", joyvert::WideToUtf8(joyvert::DisplayPath(joyvert::BackupPathOf(report.path)))},
        {"skipReason", report.skipReason},
        {"dryRun", dryRun},
        {"systemError", report.systemError},
        {"fileIs", report.compared ? nlohmann::ordered_json(MatchName(report.match)) : nlohmann::ordered_json()},
        {"earlierPatch", EarlierJson(report.match == joyvert::BackupMatch::Patched, report.earlier)},
        {"keptAs", report.keptAs.empty() ? std::string()
                                         : joyvert::WideToUtf8(joyvert::DisplayPath(report.keptAs))},
    };
    AddPathBytes(object, rawBytes);
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace joyvert::cli
