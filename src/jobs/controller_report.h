// The controller-access report of one ROM, made once from the 68000 code's
// findings and shown as text or JSON by the front ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "m68k/analyze.h"

namespace joyvert {

// One place where the swap alone would send a pad's reads to the wrong register.
struct LostPlace {
    std::uint32_t address = 0;  // of the instruction
    int player = 0;             // 1 or 2: the pad the code reads there today
    std::uint32_t reaches = 0;  // the register it would read after the swap
};

struct ControllerReport {
    bool analysed = false;
    m68k::Analysis analysis;
    std::vector<LostPlace> lost;   // with the swap alone
    bool rewritesApplied = false;  // the image got analysis.rewrites before the swap
    std::string verdict;           // plain words
};

// Builds the report from the findings. `rewritesApplied`: the rewrites went
// into the image together with the swap.
ControllerReport MakeControllerReport(m68k::Analysis analysis, bool rewritesApplied);

// True when the swap alone loses a player (and no rewrite was made).
bool LosesPlayer(const ControllerReport& report);

// True when the analysis cannot tell whether the swap alone keeps both
// players (no loss seen, but the code's use of the ports is not known
// everywhere), and no rewrite was made.
bool PlayersUnsure(const ControllerReport& report);

// True when the swap alone loses a player and --both-players would rewrite
// the code so that both are kept.
bool BothPlayersWouldHelp(const ControllerReport& report);

// "kept", "lost", "unsure" or "no access": what the swap does to the players
// (with the rewrites, when they were made).
const char* PlayersName(const ControllerReport& report);

// "absolute", "based", "indexed".
const char* AccessFormName(m68k::AccessForm form);

// "$A10003", the way addresses and registers are written in the report.
std::string HexAddress(std::uint32_t address, int digits = 6);

// "2B 49" for the report's byte lists.
std::string HexBytes(const std::uint8_t* bytes, std::size_t count);

// The report as text lines, indented under the file's own line.
std::vector<std::string> ControllerReportLines(const ControllerReport& report);

}  // namespace joyvert
