#include "cli/run.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/json_output.h"
#include "cli/run_state.h"
#include "cli/terminal.h"
#include "cli/verify_run.h"
#include "jobs/fs/backup_state.h"
#include "jobs/fs/file_identity.h"
#include "jobs/fs/rom_count.h"
#include "jobs/fs/patch_group.h"
#include "jobs/fs/rom_walk.h"
#include "jobs/fs/safe_io.h"
#include "jobs/patch_file.h"
#include "jobs/text/name_quote.h"
#include "jobs/text/text.h"

#ifdef _WIN32
#include <windows.h>

#include "jobs/fs/win_fs.h"
#endif

namespace fs = std::filesystem;

namespace joyvert::cli {

namespace {

// The same file met again in one run is not patched a second time.
constexpr char kAlreadyHandledText[] = "Same file as another path of this run - skipped.";

constexpr char kErrorTag[] = "[ERROR] ";

// --inspect: the file's name and verdict, then the report indented; files
// that are no ROM keep their report line.
std::string InspectText(const joyvert::FileReport& report, const std::string& shown, const std::string& line) {
    if (!report.controller.analysed) return line;
    std::string text = shown + ": " + report.controller.verdict;
    for (const std::string& item : joyvert::ControllerReportLines(report.controller)) text += "\n  " + item;
    return text;
}

// A file's report, once it is final: its line, its counts and its diagnostic.
void ReportFile(RunState& state, const joyvert::FileReport& report, const std::wstring& shownPath) {
    Progress& progress = *state.progress;
    const std::string line =
        joyvert::WideToUtf8(joyvert::ReportLine(report, shownPath, joyvert::LineCut::None));
    const bool isError = line.compare(0, std::strlen(kErrorTag), kErrorTag) == 0;
    const std::string shown = joyvert::WideToUtf8(shownPath);

    Count(state, report, shown);
    state.anyErrorLine = state.anyErrorLine || isError;
    // Once the card has failed, the files already on their way fail alike:
    // the stop line speaks for them.
    if (state.card.Stop() && isError && report.path != state.stopTrigger) {
        ++state.failedAlike;
        return;
    }
    // Only files that were to be written tell how the card is.
    if (isError || report.outcome == joyvert::Outcome::Ok) state.card.Note(isError, report.systemError);
    if (!report.notice.empty() && !state.settings->quiet)
        PrintDiagnostic(progress, joyvert::QuotePath(report.path) + ": " + report.notice);
    if (!state.settings->quiet || isError) {
        PrintLine(progress, state.settings->json      ? JsonLine(report, line, state.settings->job.dryRun)
                            : state.settings->inspect ? InspectText(report, shown, line)
                                                      : line);
    }
    FinishFile(progress, report.path, isError, report.systemError);
}

void HandleFile(RunState& state, const fs::path& path, const joyvert::FolderEntry* entry, const fs::path& walkRoot) {
    if (state.card.Stop()) {
        ++state.notTried;
        return;
    }
    const std::wstring shown = ShownPath(path, walkRoot);
    ShowCurrent(*state.progress, shown);
    joyvert::PatchGroup& group = *state.group;
    bool remembered = false;
    bool first = state.visits.First(path, entry, walkRoot, remembered);
    // exFAT through FUSE gives one file a new inode number for each spelling
    // of its name (Game.bin, GAME.BIN): a file named again in another case
    // would look new, and two open copies of one file crash its daemon. So
    // a named file whose name folds to one already held waits for the group.
    if (first && entry == nullptr && !state.heldNames.insert(joyvert::FoldedName(path.filename())).second &&
        group.Holding()) {
        group.Commit();
        state.heldNames.clear();
        state.heldNames.insert(joyvert::FoldedName(path.filename()));
        first = state.visits.First(path, entry, walkRoot, remembered);
    }
    if (!first && group.Holding()) {
        // It may be a file whose new image is still staged: once that is in
        // place its other names are told apart from it again.
        group.Commit();
        first = state.visits.First(path, entry, walkRoot, remembered);
    }
    if (first) {
        const bool walked = entry != nullptr;
        group.Patch(path, entry, [&state, remembered, walked, shown](joyvert::FileReport& report) {
            if (report.outcome == joyvert::Outcome::Ok && !state.settings->job.dryRun) {
                if (remembered) state.visits.Rewritten(report.readIdentity, report.newIdentity);
                if (walked) state.rewritten.insert(report.newIdentity);
            }
            ReportFile(state, report, shown);
        });
    } else {
        joyvert::FileReport report;
        report.path = path;
        report.outcome = joyvert::Outcome::Skip;
        report.skipReason = kAlreadyHandledText;
        group.Add(std::move(report), [&state, shown](joyvert::FileReport& r) { ReportFile(state, r, shown); });
    }
}

void HandleRestore(RunState& state, const fs::path& path, const joyvert::FolderEntry* entry,
                   const fs::path& walkRoot) {
    if (state.card.Stop()) {
        ++state.notTried;
        return;
    }
    Progress& progress = *state.progress;
    const std::wstring shown = ShownPath(path, walkRoot);
    ShowCurrent(progress, shown);
    joyvert::RestoreReport report;
    bool remembered = false;
    if (state.visits.First(path, entry, walkRoot, remembered)) {
        report = joyvert::RestoreFile(path, entry, state.settings->job.dryRun, state.settings->force);
    } else {
        report.path = path;
        report.outcome = joyvert::RestoreOutcome::Skip;
        report.skipReason = kAlreadyHandledText;
    }
    const std::string line = joyvert::RestoreLineUtf8(report, joyvert::WideToUtf8(shown));
    const bool isError = report.outcome == joyvert::RestoreOutcome::Error;
    ++state.restoreCounts[static_cast<std::size_t>(report.outcome)];
    ++state.files;
    state.anyErrorLine = state.anyErrorLine || isError;
    if (report.outcome != joyvert::RestoreOutcome::Skip) state.card.Note(isError, report.systemError);
    if (!state.settings->quiet || isError) {
        PrintLine(progress, state.settings->json ? RestoreJsonLine(report, line, state.settings->job.dryRun) : line);
    }
    FinishFile(progress, report.path, isError, report.systemError);
}

// Why a folder was not listed. Too many open folders means the tree is
// deeper than the walk can follow.
std::string FolderErrorText(const std::error_code& ec) {
    std::string text = "folder not searched: " + ec.message();
#ifndef _WIN32
    if (ec == std::errc::too_many_files_open) text += " (the tree is too deep)";
#endif
    return text;
}

void ReportFolderError(RunState& state, const fs::path& folder, const std::error_code& ec) {
    state.anyFolderError = true;
    if (state.card.Stop()) {
        state.uncounted = true;
        return;
    }
    PrintDiagnostic(*state.progress, joyvert::QuotePath(folder) + ": " + FolderErrorText(ec));
}

// Arguments are UTF-8 on Windows (taken from the wide command line) and the
// name's own bytes elsewhere.
fs::path ArgumentPath(const std::string& arg) {
#ifdef _WIN32
    return fs::path(joyvert::Utf8ToWide(arg));
#else
    return fs::path(arg);
#endif
}

#ifdef _WIN32
// The standard library cannot reach past MAX_PATH.
bool Exists(const fs::path& path, std::error_code& ec) {
    bool folder = false;
    if (joyvert::win::StatusOf(path, folder, ec)) return true;
    const int code = ec.value();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) ec.clear();
    return false;
}

bool IsFolder(const fs::path& path) {
    bool folder = false;
    std::error_code ec;
    return joyvert::win::StatusOf(path, folder, ec) && folder;
}
#else
bool Exists(const fs::path& path, std::error_code& ec) { return fs::exists(fs::status(path, ec)); }

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}
#endif

// Every path must exist before any file is touched.
bool CheckPaths(const std::vector<std::string>& paths) {
    bool allFound = true;
    for (const std::string& arg : paths) {
        std::error_code ec;
        if (!Exists(ArgumentPath(arg), ec)) {
            const std::string why = ec ? ec.message() : "No such file or directory";
            std::fprintf(stderr, "%s: %s: %s\n", kProgramName, joyvert::QuoteForTerminal(arg).c_str(), why.c_str());
            allFound = false;
        }
    }
    return allFound;
}

// --verify: the files of every path, in order, before any is played.
int Verify(const CliSettings& settings, RunState& state, Progress& progress) {
    joyvert::FileVisits& visits = state.visits;
    std::vector<VerifyTarget> targets;
    auto add = [&](const fs::path& file, const joyvert::FolderEntry* entry, const fs::path& root) {
        bool remembered = false;
        targets.push_back({file, !visits.First(file, entry, root, remembered), root});
    };
    for (const std::string& arg : settings.paths) {
        const fs::path path = ArgumentPath(arg);
        if (IsFolder(path)) {
            joyvert::WalkRomFiles(
                path, [&](const fs::path& file, const joyvert::FolderEntry& entry) { add(file, &entry, path); },
                [&](const fs::path& folder, const std::error_code& error) { ReportFolderError(state, folder, error); });
        } else {
            add(path, nullptr, fs::path());
        }
    }
    return RunVerify(settings, targets, state.anyFolderError, progress);
}

}  // namespace

int Run(const CliSettings& settings) {
    if (!CheckPaths(settings.paths)) {
        std::fprintf(stderr, "%s: nothing was changed.\n", kProgramName);
        return kExitUsage;
    }
#ifndef _WIN32
    joyvert::GrowDescriptorTable();  // before any thread starts
#endif

    Progress progress;
    progress.enabled = !settings.quiet && IsTerminal(stderr);
    progress.sharesTerminal = IsTerminal(stdout);
    RunState state;
    state.settings = &settings;
    state.progress = &progress;
    state.visits = joyvert::FileVisits(settings.paths.size() > 1);
    if (settings.verify) return Verify(settings, state, progress);

    const auto handle = settings.restore ? HandleRestore : HandleFile;
    // What an earlier run left in the folders walked goes; a dry run writes
    // nothing, and a stopped run touches nothing more.
    joyvert::WalkLeftoverHandler removeLeftovers;
    if (!settings.job.dryRun) removeLeftovers = [&state](const fs::path&) { ++state.leftoversRemoved; };
    // Folders are flushed once per group of replaced files, and before the
    // run ends, however it ends.
    struct FolderFlushes {
        FolderFlushes() { joyvert::DeferFolderFlushes(true); }
        ~FolderFlushes() { joyvert::DeferFolderFlushes(false); }
    } folderFlushes;
    joyvert::PatchGroup group(settings.job);
    // The file whose failure stops the run keeps its own line.
    group.OnFailedAtOnce([&state](const joyvert::FileReport& report) {
        if (state.card.Stop()) return;
        state.card.NoteDeviceFailure(report.systemError);
        if (state.card.Stop()) state.stopTrigger = report.path;
    });
    state.group = &group;
    // Counting the files on the side is for the progress line alone.
    joyvert::RomCount count;
    if (progress.enabled) {
        std::vector<joyvert::CountedPath> counted;
        for (const std::string& arg : settings.paths) {
            const fs::path path = ArgumentPath(arg);
            counted.push_back({path, IsFolder(path)});
        }
        count.Start(std::move(counted));
        progress.count = &count;
    }
    StartProgress(progress);
    try {
        for (const std::string& arg : settings.paths) {
            const fs::path path = ArgumentPath(arg);
            if (IsFolder(path)) {
                joyvert::WalkRomFiles(
                    path,
                    [&](const fs::path& file, const joyvert::FolderEntry& entry) {
                        handle(state, file, &entry, path);
                    },
                    [&](const fs::path& folder, const std::error_code& error) {
                        ReportFolderError(state, folder, error);
                    },
                    &state.rewritten, removeLeftovers);
            } else {
                // A file named on the command line is patched whatever its extension.
                handle(state, path, nullptr, fs::path());
            }
        }
        group.Commit();
    } catch (const std::exception& e) {
        // The files already staged are put in place and reported all the same.
        try {
            group.Commit();
        } catch (const std::exception&) {
        }
        StopProgress(progress);
        count.Stop();
        std::fflush(stdout);
        std::fprintf(stderr, "%s: stopped: %s\n", kProgramName, e.what());
        return kExitFileError;
    }
    joyvert::FlushFolders();
    StopProgress(progress);
    count.Stop();

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: could not write the report to standard output\n", kProgramName);
        return kExitFileError;
    }
    if (state.leftoversRemoved != 0 && !settings.quiet)
        std::fprintf(stderr, "%s: removed %zu temporary file(s) an earlier run left (.joyvert-*.tmp)\n", kProgramName,
                     state.leftoversRemoved);
    if (state.card.Stop()) {
        std::string more;
        if (state.failedAlike != 0) more = " (and " + std::to_string(state.failedAlike) + " more failed alike)";
        std::fprintf(stderr, "%s: stopped: %s; %s%zu file(s) not tried%s\n", kProgramName, state.card.Cause().c_str(),
                     state.uncounted ? "at least " : "", state.notTried, more.c_str());
    }
    if (!settings.quiet) {
        std::fprintf(stderr, "%s\n", Summary(state).c_str());
        const std::string players = PlayersSummary(state);
        if (!players.empty()) std::fprintf(stderr, "%s\n", players.c_str());
    }
    return state.anyErrorLine || state.anyFolderError || state.card.Stop() ? kExitFileError : kExitOk;
}

}  // namespace joyvert::cli
