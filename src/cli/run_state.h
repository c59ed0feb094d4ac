// What a run has met so far, and the closing summary made from it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/settings.h"
#include "cli/terminal.h"
#include "jobs/fs/card.h"
#include "jobs/fs/file_identity.h"
#include "jobs/fs/patch_group.h"
#include "jobs/fs/rom_walk.h"
#include "jobs/patch_file.h"

namespace joyvert::cli {

// Order of the counts in the closing summary.
inline constexpr std::array<joyvert::Outcome, 7> kSummaryOrder = {
    joyvert::Outcome::Ok,          joyvert::Outcome::NoChange,   joyvert::Outcome::Skip,
    joyvert::Outcome::ReadError,   joyvert::Outcome::BackupError, joyvert::Outcome::WriteError,
    joyvert::Outcome::Changed,
};

struct RunState {
    const CliSettings* settings = nullptr;
    Progress* progress = nullptr;
    std::array<std::size_t, kSummaryOrder.size()> counts{};
    std::size_t alreadyPatched = 0;
    std::array<std::size_t, 3> restoreCounts{};  // restored, skip, restore-error
    std::size_t files = 0;
    std::size_t losingPlayer = 0;  // ROMs whose swap alone loses a player
    std::size_t losingPlayer1 = 0;
    std::size_t losingPlayer2 = 0;
    std::size_t keptBoth = 0;      // ROMs rewritten to keep both players
    std::size_t keptInPart = 0;    // ROMs rewritten where the code is followed, the rest left to the swap
    std::size_t repairedOnly = 0;  // patched, checksum repaired, but no port reference swapped
    // The first of the ROMs that lose a player, as their lines name them, and
    // the player each loses (1, 2, or 3 for both): the summary names them.
    std::vector<std::pair<std::string, int>> losing;
    std::size_t helpedByBoth = 0;  // ROMs losing a player that --both-players would rewrite to keep both
    std::size_t playersUnsure = 0; // ROMs where the analysis cannot tell
    bool anyErrorLine = false;
    bool anyFolderError = false;
    // The files met so far, so that none is handled twice.
    joyvert::FileVisits visits;
    // Files are put in place and reported in groups (none when restoring).
    joyvert::PatchGroup* group = nullptr;
    // Files rewritten during a walk: a listing that shows one again passes over it.
    joyvert::RewrittenFiles rewritten;
    // A card that failed stops the run: the files after it are only counted,
    // and the files that fail after the stop only counted too.
    joyvert::CardWatch card;
    std::size_t notTried = 0;
    std::size_t failedAlike = 0;
    std::filesystem::path stopTrigger;  // the file whose failure, seen early, stopped the run  // failed after the stop, without a line of their own
    bool uncounted = false;  // a folder could not be listed after the stop: at least notTried
    std::size_t leftoversRemoved = 0;
    std::set<std::wstring> heldNames;  // names of files given by name since the last commit, case folded  // temporary files an earlier run left, removed by the walk
};

// How many ROMs that lose a player the summary names; --inspect lists them all.
inline constexpr std::size_t kNamedLosing = 10;

// Counts a file's outcome; shown is the file as its line names it.
void Count(RunState& state, const joyvert::FileReport& report, const std::string& shown);

// The closing summary, one or more lines: how many files ended how, in words
// that say what happened to the files.
std::string Summary(const RunState& state);
// What the swap does to two players, and which files lose one (empty when
// there is nothing to say).
std::string PlayersSummary(const RunState& state);

}  // namespace joyvert::cli
