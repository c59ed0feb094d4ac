/*
 * Turns the findings of the 68000 analysis into a list of lost reads, a one-sentence verdict and
 * printable lines. MakeControllerReport runs first: it takes over the analysis, derives the lost
 * places and picks the verdict text. The predicates, PlayersName and ControllerReportLines then
 * only read that report, so they agree with each other through its analysis, lost and
 * rewritesApplied fields. Whether rewrites went into the image is decided before the analysis
 * verdict is looked at, because that verdict describes the swap alone.
 */
#include "jobs/controller_report.h"

#include <cstdio>
#include <map>
#include <set>
#include <utility>

namespace joyvert {

namespace {

// Tests for port 1 only, so any other address counts as player 2. It is meaningful only for a pad
// port, which CheckTarget makes sure of before calling.
int PlayerOf(std::uint32_t a) { return a == m68k::kPort1Data || a == m68k::kPort1Ctrl ? 1 : 2; }

// What a lost read reaches, in the words of the verdict.
std::string PlaceName(std::uint32_t a) {
    // The low five bits pick the register: $A10003 gives 0x03, port 1. Data and control registers
    // of one port share a name, so the verdict can group them.
    switch (a & 0x1F) {
        case 0x01: return "the version register";
        case 0x03: case 0x09: return "port 1";
        case 0x05: case 0x0B: return "port 2";
        case 0x07: case 0x0D: return "the expansion port";
        default: return m68k::IoRegisterName(a).empty() ? HexAddress(a) : m68k::IoRegisterName(a);
    }
}

// A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that is
// before index 1 (six left) and index 4 (three left), giving "1,234,567"; the test on i keeps
// "123" from starting with a comma.
std::string WithThousands(std::size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string Places(std::size_t n) { return std::to_string(n) + (n == 1 ? " place" : " places"); }

// Records a loss only when the code reaches a pad port today and the address after the swap is not
// that port's swapped counterpart. Accesses to other registers are ignored here.
void CheckTarget(const m68k::PortAccess& a, std::uint32_t before, std::uint32_t after, std::vector<LostPlace>& lost) {
    if (!m68k::IsPadPort(before) || after == m68k::SwappedAddress(before)) return;
    lost.push_back({a.address, PlayerOf(before), after});
}

}  // namespace

const char* AccessFormName(m68k::AccessForm form) {
    switch (form) {
        case m68k::AccessForm::Absolute: return "absolute";
        case m68k::AccessForm::Based: return "based";
        case m68k::AccessForm::Indexed: return "indexed";
    }
    return "unknown";
}

// Fills the string from its last digit backwards, so short values get leading zeros and bits above
// the requested digits are dropped: 0xFF with 6 digits gives "$0000FF". digits must not be
// negative, since it becomes the string's size.
std::string HexAddress(std::uint32_t address, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = kHex[address & 0xF];
        address >>= 4;
    }
    return "$" + s;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) s += ' ';
        s += kHex[bytes[i] >> 4];
        s += kHex[bytes[i] & 0xF];
    }
    return s;
}

ControllerReport MakeControllerReport(m68k::Analysis analysis, bool rewritesApplied) {
    ControllerReport report;
    report.analysed = true;
    report.analysis = std::move(analysis);
    // Asking for rewrites is not enough: with an empty rewrite list the image got the swap alone,
    // and the report must be judged that way.
    report.rewritesApplied = rewritesApplied && !report.analysis.rewrites.empty();
    // Bound to the report's own copy, since the parameter has been moved from by now.
    const m68k::Analysis& found = report.analysis;
    if (found.verdict == m68k::PlainVerdict::Lost) {
        for (const m68k::PortAccess& a : found.accesses) {
            std::vector<LostPlace> here;
            CheckTarget(a, a.target, a.targetAfterSwap, here);
            // An indexed access has two possible targets, for index 0 and index 2, and each can
            // lose a different player. For the other forms the second target is not looked at.
            if (a.form == m68k::AccessForm::Indexed) CheckTarget(a, a.secondTarget, a.secondTargetAfterSwap, here);
            // One instruction is one place, however many pads it reaches.
            for (const LostPlace& p : here) {
                // Duplicates are judged by address and player, not by the register reached, so the
                // first register found for that pair is the one reported.
                bool known = false;
                for (const LostPlace& q : report.lost) known = known || (q.address == p.address && q.player == p.player);
                if (!known) report.lost.push_back(p);
            }
        }
    }

    // Must come before the next test, which would otherwise promise both players although some
    // places could not be followed.
    if (report.rewritesApplied && found.rewritesPartial) {
        // Turned round where the code is followed; elsewhere as the swap alone leaves it.
        report.verdict = "rewritten where the code is followed (" + std::to_string(found.rewrites.size()) + " rewrite" +
                         (found.rewrites.size() == 1 ? "" : "s") + "); cannot tell whether both players are kept (" +
                         Places(found.doubts.size()) + " the analysis cannot follow)";
        return report;
    }
    if (report.rewritesApplied) {
        report.verdict = "both players kept (" + std::to_string(found.rewrites.size()) + " rewrite" +
                         (found.rewrites.size() == 1 ? "" : "s") + ")";
        return report;
    }
    switch (found.verdict) {
        case m68k::PlainVerdict::NoAccess: report.verdict = "no controller access in the code reached"; break;
        case m68k::PlainVerdict::Kept: report.verdict = "both players kept"; break;
        case m68k::PlainVerdict::Unsure:
            report.verdict = "cannot tell whether both players are kept (" + Places(found.doubts.size()) +
                             " the analysis cannot follow)";
            break;
        case m68k::PlainVerdict::Lost: {
            // "player 2 would read the expansion port after the swap (2 places)", per player and place reached
            std::map<std::pair<int, std::string>, std::set<std::uint32_t>> groups;
            // The map orders the groups by player, then place name, so the text is the same on
            // each run. The set counts an instruction once per group.
            for (const LostPlace& p : report.lost) groups[{p.player, PlaceName(p.reaches)}].insert(p.address);
            std::string text;
            for (const auto& [key, where] : groups) {
                if (!text.empty()) text += "; ";
                text += "player " + std::to_string(key.first) + " would read " + key.second + " after the swap (" +
                        Places(where.size()) + ")";
            }
            // The verdict can be Lost with no lost place listed, and the sentence must still say
            // something.
            if (text.empty()) text = "a player would be lost after the swap: a pad's control register would no longer get its value";
            report.verdict = text;
            break;
        }
    }
    return report;
}

bool LosesPlayer(const ControllerReport& report) {
    return report.analysed && !report.rewritesApplied && report.analysis.verdict == m68k::PlainVerdict::Lost;
}

// Once rewrites are in the image, the verdict on the swap alone no longer applies and only
// rewritesPartial decides. A report that was not analysed gives false.
bool PlayersUnsure(const ControllerReport& report) {
    if (report.analysed && report.rewritesApplied) return report.analysis.rewritesPartial;
    return report.analysed && report.analysis.verdict == m68k::PlainVerdict::Unsure;
}

bool BothPlayersWouldHelp(const ControllerReport& report) {
    return LosesPlayer(report) && !report.analysis.rewrites.empty();
}

// Does not test analysed, so a caller has to check that first if it matters.
const char* PlayersName(const ControllerReport& report) {
    if (report.rewritesApplied) return report.analysis.rewritesPartial ? "unsure" : "kept";
    switch (report.analysis.verdict) {
        case m68k::PlainVerdict::NoAccess: return "no access";
        case m68k::PlainVerdict::Kept: return "kept";
        case m68k::PlainVerdict::Lost: return "lost";
        case m68k::PlainVerdict::Unsure: return "unsure";
    }
    return "unsure";
}

std::vector<std::string> ControllerReportLines(const ControllerReport& report) {
    std::vector<std::string> lines;
    if (!report.analysed) return lines;
    const m68k::Analysis& a = report.analysis;
    // An empty image would divide by zero, so its share is given as 0.
    const double share = a.imageSize == 0 ? 0.0 : 100.0 * static_cast<double>(a.reachedBytes) / static_cast<double>(a.imageSize);
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f%%", share);
    lines.push_back("code reached: " + WithThousands(a.reachedBytes) + " of " + WithThousands(a.imageSize) +
                    " bytes (" + percent + ") from " + std::to_string(a.entryPoints) + " vector(s); " +
                    std::to_string(a.unfollowedJumps) + " jump(s) not followed" +
                    (a.budgetExceeded ? "; analysis cut short" : ""));
    for (const m68k::PortAccess& p : a.accesses) {
        // The access words are padded to five characters to keep the form names in one column.
        std::string line = HexAddress(p.address) + " " + (p.write ? (p.read ? "r/w  " : "write") : "read ") + " " +
                           AccessFormName(p.form);
        if (p.form != m68k::AccessForm::Absolute) line += " (a" + std::to_string(p.baseReg) + ")";
        if (p.form == m68k::AccessForm::Indexed) {
            line += ": index 0 " + m68k::IoRegisterName(p.target) + " -> " + m68k::IoRegisterName(p.targetAfterSwap) +
                    ", index 2 " + m68k::IoRegisterName(p.secondTarget) + " -> " +
                    m68k::IoRegisterName(p.secondTargetAfterSwap) + " after the swap";
        } else {
            line += ": " + m68k::IoRegisterName(p.target) + " -> " + m68k::IoRegisterName(p.targetAfterSwap) +
                    " after the swap";
        }
        // A lost place belongs to this access if the address matches and so does the register
        // reached; the second target counts only for an indexed access. One mark is added at most.
        for (const LostPlace& l : report.lost) {
            if (l.address == p.address && (l.reaches == p.targetAfterSwap ||
                                           (p.form == m68k::AccessForm::Indexed && l.reaches == p.secondTargetAfterSwap))) {
                line += " (player " + std::to_string(l.player) + " lost)";
                break;
            }
        }
        lines.push_back(line);
    }
    for (const m68k::Unsure& d : a.doubts) lines.push_back("cannot tell " + HexAddress(d.address) + ": " + d.reason);
    for (std::uint32_t where : a.lostTrack)
        lines.push_back("lost track " + HexAddress(where) + ": paths meet here with different I/O addresses in a register");
    for (const m68k::Rewrite& w : a.rewrites) {
        // Both byte lists are cut to w.length, so a rewrite is shown with as many bytes after as
        // before.
        lines.push_back(std::string(report.rewritesApplied ? "rewritten " : "rewrite ") + HexAddress(w.address) + ": " +
                        HexBytes(w.before.data(), w.length) + " -> " + HexBytes(w.after.data(), w.length) + "  " + w.text);
    }
    for (const m68k::Unsure& u : a.sitesLeft)
        lines.push_back("left as the swap leaves it " + HexAddress(u.address) + ": " + u.reason);
    for (const m68k::Unsure& u : a.unsure) lines.push_back("left alone " + HexAddress(u.address) + ": " + u.reason);
    // Explains an absent rewrite, so it appears only when something was left alone and a lost
    // place was recorded.
    if (!a.unsure.empty() && !report.lost.empty()) lines.push_back("no rewrite is made while a place above is left alone");
    return lines;
}

}  // namespace joyvert
