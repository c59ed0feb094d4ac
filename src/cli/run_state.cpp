/*
 * Tallies the outcome of one file at a time into a shared RunState and turns the totals into the
 * closing text. Count must run for a file before either summary can mention it; Summary and
 * PlayersSummary only read the state. All three reach the run's options through state.settings,
 * which has to be set beforehand. Summary tells how files ended, PlayersSummary what the swap does
 * to two players, and the latter may return an empty string.
 */
#include "cli/run_state.h"

#include "jobs/fs/backup_state.h"

namespace joyvert::cli {

namespace {

std::string Counted(std::size_t n, const char* what) { return std::to_string(n) + " " + what; }

// Finds the slot by searching kSummaryOrder, since counts follows that order and not the enum's
// values. An outcome missing from the list, such as AlreadyPatched, yields 0.
std::size_t CountOf(const RunState& state, joyvert::Outcome outcome) {
    for (std::size_t i = 0; i < kSummaryOrder.size(); ++i) {
        if (kSummaryOrder[i] == outcome) return state.counts[i];
    }
    return 0;
}

// "a, b, c" of the parts that are not empty.
std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        // The separator goes before every part but the first one kept, so skipped empty parts
        // leave no stray comma: "a", "", "c" gives "a, c".
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// The empty string for zero is what makes Joined drop the part; Counted alone would print "0 ...".
std::string IfAny(std::size_t n, const char* what) { return n == 0 ? std::string() : Counted(n, what); }

}  // namespace

void Count(RunState& state, const joyvert::FileReport& report, const std::string& shown) {
    const joyvert::Outcome outcome = report.outcome;
    // AlreadyPatched has no slot in kSummaryOrder, so the loop below passes over it and this
    // separate counter is its only record besides files.
    if (outcome == joyvert::Outcome::AlreadyPatched) ++state.alreadyPatched;
    for (std::size_t i = 0; i < kSummaryOrder.size(); ++i) {
        if (kSummaryOrder[i] == outcome) ++state.counts[i];
    }
    ++state.files;
    // A patched file counts here only if a swap was asked for, none took place and no rewrite was
    // applied either.
    if (outcome == joyvert::Outcome::Ok && state.settings->job.patch.swapPorts && report.result.portSwaps == 0 &&
        !report.controller.rewritesApplied)
        ++state.repairedOnly;

    // The player figures cover only files that were patched or needed no change; skipped and
    // failed files stop here.
    if (outcome != joyvert::Outcome::Ok && outcome != joyvert::Outcome::NoChange) return;
    if (joyvert::LosesPlayer(report.controller)) {
        ++state.losingPlayer;
        bool one = false;
        bool two = false;
        // One file may have several lost places for the same player; the two flags reduce them to
        // one count per player and file.
        for (const joyvert::LostPlace& p : report.controller.lost) (p.player == 1 ? one : two) = true;
        state.losingPlayer1 += one ? 1 : 0;
        state.losingPlayer2 += two ? 1 : 0;
        // Player 1 adds 1 and player 2 adds 2, so both give 3, the index PlayersSummary uses in
        // kPlayers. Past kNamedLosing names only the counter grows.
        if (state.losing.size() < kNamedLosing) state.losing.emplace_back(shown, (one ? 1 : 0) + (two ? 2 : 0));
    }
    if (joyvert::BothPlayersWouldHelp(report.controller)) ++state.helpedByBoth;
    if (joyvert::PlayersUnsure(report.controller) && !report.controller.rewritesApplied) ++state.playersUnsure;
    // A rewritten file goes into exactly one of two counters: keptInPart when the rewrites are
    // partial, otherwise keptBoth.
    if (report.controller.rewritesApplied) ++(report.controller.analysis.rewritesPartial ? state.keptInPart : state.keptBoth);
}

std::string Summary(const RunState& state) {
    const CliSettings& settings = *state.settings;
    const std::string head = std::string(kProgramName) + ": " + std::to_string(state.files) + " file(s): ";
    const std::string dryRun = settings.job.dryRun ? " (dry run: nothing written)" : "";
    if (settings.restore) {
        // The enum value itself is the index here, unlike in CountOf, so these outcomes must keep
        // values that fit the three entries of restoreCounts.
        const auto count = [&](joyvert::RestoreOutcome o) { return state.restoreCounts[static_cast<std::size_t>(o)]; };
        return head +
               Joined({Counted(count(joyvert::RestoreOutcome::Restored), "restored from their .bak"),
                       Counted(count(joyvert::RestoreOutcome::Skip), "skipped"),
                       Counted(count(joyvert::RestoreOutcome::Error), "error(s)")}) +
               dryRun;
    }
    using joyvert::Outcome;
    const std::size_t patched = CountOf(state, Outcome::Ok);
    // Files already patched are folded into the skipped figure: 2 skips and 3 already patched
    // print "5 skipped", and the 3 get their own line further down.
    const std::size_t skipped = CountOf(state, Outcome::Skip) + state.alreadyPatched;
    const std::size_t readErrors = CountOf(state, Outcome::ReadError);
    const std::size_t backupErrors = CountOf(state, Outcome::BackupError);
    const std::size_t writeErrors = CountOf(state, Outcome::WriteError);
    const std::size_t changed = CountOf(state, Outcome::Changed);
    const std::size_t errors = readErrors + backupErrors + writeErrors + changed;
    // Counted keeps zeros, so these four figures appear in every patch summary; the error
    // breakdown below uses IfAny and names only the kinds that occurred.
    std::string text = head + Joined({Counted(patched, "patched"), Counted(CountOf(state, Outcome::NoChange), "unchanged"),
                                      Counted(skipped, "skipped"), Counted(errors, "error(s)")}) +
                       dryRun;
    // Each kind that needs a second look gets a line of its own.
    if (state.repairedOnly != 0) {
        text += "\n  " + Counted(state.repairedOnly, "patched file(s)") +
                " had only the checksum repaired: no port reference found, so they still read port 1";
    }
    if (state.alreadyPatched != 0) {
        text += "\n  " + Counted(state.alreadyPatched, "file(s)") +
                " were already patched and left alone (--again patches them again, which swaps the ports back)";
    }
    if (errors != 0) {
        text += "\n  error(s): " + Joined({IfAny(readErrors, "could not be read"),
                                          IfAny(backupErrors, "could not be backed up"),
                                          IfAny(writeErrors, "could not be written"),
                                          IfAny(changed, "changed by another program meanwhile")}) +
                " (each left as it was)";
    }
    return text;
}

std::string PlayersSummary(const RunState& state) {
    const CliSettings& settings = *state.settings;
    // Without the analysis or the port swap there is nothing to say about players.
    if (!settings.job.analyze || !settings.job.patch.swapPorts) return std::string();
    const std::string unsure = state.playersUnsure == 0
                                   ? std::string()
                                   : std::to_string(state.playersUnsure) +
                                         " file(s) where the analysis cannot tell whether both players are kept (see --inspect)";
    std::string text;
    if (settings.bothPlayers) {
        text = std::string(kProgramName) + ": " + std::to_string(state.keptBoth) + " file(s) rewritten to keep both players";
        if (state.keptInPart != 0)
            text += "; " + std::to_string(state.keptInPart) +
                    " file(s) rewritten only where the code is followed, the rest as the plain swap leaves it (see --inspect)";
        if (state.losingPlayer != 0)
            text += "; " + std::to_string(state.losingPlayer) + " file(s) still lose a player (see --inspect)";
        if (!unsure.empty()) text += "; " + unsure + ", left as the plain swap leaves them";
    } else if (state.losingPlayer != 0) {
        const bool wrote = !settings.job.dryRun;
        text = std::string(kProgramName) + ": " + std::to_string(state.losingPlayer) + " file(s) " +
               (wrote ? "lose" : "would lose") + " a player after this swap (player 2 in " +
               std::to_string(state.losingPlayer2) + ", player 1 in " + std::to_string(state.losingPlayer1) +
               "): the code reaches one pad from the other's address; ";
        // --both-players is named only for the files it would rewrite to keep both.
        if (state.helpedByBoth == 0) {
            text += "no same-length rewrite keeps both in them (see --inspect)";
        } else {
            // With 5 files losing a player and 2 helped, this reads "keeps both in 2 of them";
            // when all are helped, the count is left out.
            text += "--both-players keeps both";
            if (state.helpedByBoth != state.losingPlayer)
                text += " in " + std::to_string(state.helpedByBoth) + " of them (see --inspect for the others)";
            // A dry run wrote nothing, so there is no swap to undo first.
            if (wrote) text += " (undo this swap first: --restore, or the same command with --again)";
        }
        if (!unsure.empty()) text += "; " + unsure;
    } else {
        return unsure.empty() ? std::string() : std::string(kProgramName) + ": " + unsure;
    }
    // Reached with zero when both players were asked for and no file loses one; the headline then
    // stands without a list of names.
    if (state.losingPlayer == 0) return text;
    static const char* const kPlayers[] = {"", "player 1", "player 2", "both players"};
    const char* verb = settings.bothPlayers ? ": still loses " : settings.job.dryRun ? ": would lose " : ": loses ";
    for (const auto& [name, players] : state.losing) text += "\n  " + name + verb + kPlayers[players];
    // With 13 losing files and 10 named, the last line says 3 more.
    if (state.losingPlayer > state.losing.size()) {
        text += "\n  ... and " + std::to_string(state.losingPlayer - state.losing.size()) +
                " more: --inspect on the same paths lists each one";
    }
    return text;
}

}  // namespace joyvert::cli
