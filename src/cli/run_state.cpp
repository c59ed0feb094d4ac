#include "cli/run_state.h"

#include "jobs/fs/backup_state.h"

namespace joyvert::cli {

void Count(RunState& state, joyvert::Outcome outcome) {
    if (outcome == joyvert::Outcome::AlreadyPatched) ++state.alreadyPatched;
    for (std::size_t i = 0; i < kSummaryOrder.size(); ++i) {
        if (kSummaryOrder[i] == outcome) ++state.counts[i];
    }
    ++state.files;
}

void CountPlayers(RunState& state, const joyvert::FileReport& report) {
    if (report.outcome != joyvert::Outcome::Ok && report.outcome != joyvert::Outcome::NoChange) return;
    if (joyvert::LosesPlayer(report.controller)) {
        ++state.losingPlayer;
        bool one = false;
        bool two = false;
        for (const joyvert::LostPlace& p : report.controller.lost) (p.player == 1 ? one : two) = true;
        state.losingPlayer1 += one ? 1 : 0;
        state.losingPlayer2 += two ? 1 : 0;
    }
    if (report.controller.rewritesApplied) ++state.keptBoth;
}

std::string Summary(const RunState& state) {
    std::string text = std::string(kProgramName) + ": " + std::to_string(state.files) + " file(s):";
    if (state.settings->restore) {
        const joyvert::RestoreOutcome order[] = {joyvert::RestoreOutcome::Restored, joyvert::RestoreOutcome::Skip,
                                                 joyvert::RestoreOutcome::Error};
        for (std::size_t i = 0; i < 3; ++i) {
            text += (i == 0 ? " " : ", ") + std::to_string(state.restoreCounts[static_cast<std::size_t>(order[i])]) +
                    " " + joyvert::RestoreOutcomeName(order[i]);
        }
    } else {
        for (std::size_t i = 0; i < kSummaryOrder.size(); ++i) {
            text += (i == 0 ? " " : ", ") + std::to_string(state.counts[i]) + " " +
                    joyvert::OutcomeName(kSummaryOrder[i]);
        }
        // Only a run that met patched files says so, so that the usual summary keeps its form.
        if (state.alreadyPatched > 0)
            text += ", " + std::to_string(state.alreadyPatched) + " " +
                    joyvert::OutcomeName(joyvert::Outcome::AlreadyPatched);
    }
    if (state.settings->job.dryRun) text += " (dry run: nothing written)";
    return text;
}

std::string PlayersSummary(const RunState& state) {
    const CliSettings& settings = *state.settings;
    if (!settings.job.analyze || !settings.job.patch.swapPorts) return std::string();
    std::string text;
    if (settings.bothPlayers) {
        text = std::string(kProgramName) + ": " + std::to_string(state.keptBoth) + " file(s) rewritten to keep both players";
        if (state.losingPlayer != 0)
            text += "; " + std::to_string(state.losingPlayer) + " file(s) still lose a player (see --inspect)";
        return text;
    }
    if (state.losingPlayer == 0) return std::string();
    const bool wrote = !settings.job.dryRun;
    return std::string(kProgramName) + ": " + std::to_string(state.losingPlayer) + " file(s) " +
           (wrote ? "lose" : "would lose") + " a player after this swap (player 2 in " +
           std::to_string(state.losingPlayer2) + ", player 1 in " + std::to_string(state.losingPlayer1) +
           "): the code reaches one pad from the other's address; --both-players keeps both" +
           (wrote ? " (undo this swap first: --restore, or the same command with --again)" : "");
}

}  // namespace joyvert::cli
