#include "cli/options.h"

#include <CLI/CLI.hpp>

namespace joyvert::cli {

namespace {

// Switches that turn a part of the patch off, each stored as given and
// turned into settings once the line is read.
struct Switches {
    bool noSwap = false;
    bool noChecksum = false;
    bool noBackup = false;
    bool again = false;
};

void AddPatchOptions(CLI::App& app, CliSettings& settings, Switches& switches) {
    CLI::Option* noSwapFlag =
        app.add_flag("--no-swap", switches.noSwap, "Do not swap the port 1 and port 2 register references");
    CLI::Option* noChecksumFlag =
        app.add_flag("--no-checksum", switches.noChecksum, "Do not repair the header checksum");
    CLI::Option* noBackupFlag =
        app.add_flag("--no-backup", switches.noBackup, "Do not keep a .bak copy of a file before rewriting it");
    CLI::Option* againFlag = app.add_flag("--again", switches.again,
                 "Patch a file even when it already is its .bak patched with these options\n"
                 "(the swap is its own inverse: this swaps the ports back)");
    app.add_flag("--restore", settings.restore,
                 "Put each file's .bak back in its place and remove the backup (undoes patching)")
        ->excludes(againFlag)
        ->excludes(noSwapFlag)
        ->excludes(noChecksumFlag)
        ->excludes(noBackupFlag);
}

void AddOutputOptions(CLI::App& app, CliSettings& settings) {
    app.add_flag("-n,--dry-run", settings.job.dryRun,
                 "Read and patch in memory and report as usual, but write nothing");
    app.add_flag("--json", settings.json, "One JSON object per file on stdout instead of report lines");
    app.add_flag("-q,--quiet", settings.quiet, "Print only the [ERROR] lines, no summary or progress");
}

void AddPlayerOptions(CLI::App& app, CliSettings& settings) {
    CLI::Option* both = app.add_flag("--both-players", settings.bothPlayers,
                                     "Swap, and rewrite the code that reaches the second pad from the first pad's\n"
                                     "address, so that pad 1 drives player 2 and pad 2 player 1");
    // Without the swap there is nothing to keep.
    if (CLI::Option* noSwap = app.get_option_no_throw("--no-swap")) both->excludes(noSwap);
    app.add_flag("--inspect", settings.inspect,
                 "Print how each ROM's code reaches its controllers and what the swap does\n"
                 "to them; write nothing");
}

void ApplySwitches(const Switches& switches, CliSettings& settings) {
    settings.job.patch.swapPorts = !switches.noSwap;
    settings.job.patch.fixChecksum = !switches.noChecksum;
    settings.job.backup = !switches.noBackup;
    settings.job.skipIfPatched = !switches.again;
    // One empty file on a card must not fail a whole run.
    settings.job.skipEmpty = true;
}

void ApplyPlayerOptions(CliSettings& settings) {
    // Every ROM to swap is read for the summary's warning about a lost player.
    settings.job.analyze = settings.job.patch.swapPorts || settings.inspect;
    settings.job.keepBothPlayers = settings.bothPlayers;
    if (settings.inspect) settings.job.dryRun = true;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, CliSettings& settings) {
    Switches switches;
    CLI::App app(
        "Patches Sega Genesis / Mega Drive ROM images so that the game reads its controller\n"
        "from the other port, repairs the header checksum and keeps a .bak copy of each file.",
        kProgramName);
    // Wide enough that every option's description starts two spaces after its
    // name (the man page is made from --help and needs that space to tell them apart).
    app.get_formatter()->column_width(40);
    // The order here is the order of --help.
    AddPatchOptions(app, settings, switches);
    AddOutputOptions(app, settings);
    AddPlayerOptions(app, settings);
    app.set_version_flag("--version", JOYVERT_VERSION);
    app.add_option("PATH", settings.paths,
                   "ROM file (patched whatever its extension) or folder (searched recursively\n"
                   "for .bin, .md, .gen and .smd files)")
        ->required();
    app.footer(
        "Exit status: 0 when no file got an [ERROR] line, 1 when any did or a folder\n"
        "could not be searched (named on stderr),\n"
        "2 for a command-line mistake or a missing path (nothing is touched then).");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    ApplySwitches(switches, settings);
    ApplyPlayerOptions(settings);
    return -1;
}

}  // namespace joyvert::cli
