// joyvert-cli: the file jobs for scripts and terminals. Patching, file
// handling and report lines all live in the shared jobs; this program only
// reads its command line, hands the files over in order and prints.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <set>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "jobs/fs/backup_state.h"
#include "jobs/text/name_quote.h"
#include "jobs/patch_file.h"
#include "jobs/fs/patch_group.h"
#include "jobs/fs/rom_walk.h"
#include "jobs/fs/safe_io.h"
#include "jobs/text/text.h"
#include "jobs/fs/win_fs.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr char kProgramName[] = "joyvert-cli";
constexpr int kExitOk = 0;
constexpr int kExitFileError = 1;
constexpr int kExitUsage = 2;

// The same file met again in one run (named twice, a folder and a file in it,
// a link beside its target) is not patched a second time: a second swap would
// quietly undo the first.
constexpr char kAlreadyHandledText[] = "Same file as another path of this run - skipped.";

constexpr char kErrorTag[] = "[ERROR] ";

// Order of the counts in the closing summary.
constexpr std::array<joyvert::Outcome, 7> kSummaryOrder = {
    joyvert::Outcome::Ok,          joyvert::Outcome::NoChange,   joyvert::Outcome::Skip,
    joyvert::Outcome::ReadError,   joyvert::Outcome::BackupError, joyvert::Outcome::WriteError,
    joyvert::Outcome::Changed,
};

struct CliSettings {
    joyvert::JobOptions job;
    bool restore = false;
    bool json = false;
    bool quiet = false;
    bool inspect = false;      // print each ROM's controller report, write nothing
    bool bothPlayers = false;  // swap plus the rewrites that keep both players
    std::vector<std::string> paths;
};

// Live progress on a terminal's stderr, drawn by its own thread so that it
// moves even while one large file is in hand. Everything below the mutex is
// guarded by it, and so is the terminal whenever a progress line may be on it.
struct Progress {
    bool enabled = false;
    bool sharesTerminal = false;  // stdout is a terminal too: clear before printing
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool shown = false;
    std::size_t done = 0;
    std::wstring current;
    std::thread thread;
};

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    // A console counts only when it takes the progress line's escape
    // sequences (switched on at the start); NUL, a character device that
    // _isatty takes for a terminal, is none.
    DWORD mode = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return GetConsoleMode(handle, &mode) != 0 && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

std::size_t TerminalColumns() {
#ifndef _WIN32
    winsize size{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

#ifdef _WIN32
// A console is given the text as UTF-16, which it shows whatever its code
// page; false when the stream is not a console.
bool WriteConsoleText(std::FILE* stream, const std::string& text) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    std::fflush(stream);
    const std::wstring wide = joyvert::Utf8ToWide(text);
    std::size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) return done != 0;
        done += written;
    }
    return true;
}
#endif

void WriteAll(std::FILE* stream, const std::string& text) {
#ifdef _WIN32
    if (WriteConsoleText(stream, text)) return;
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
}

// Caller holds progress.mutex.
void ClearProgressLine(Progress& progress) {
    if (!progress.shown) return;
    WriteAll(stderr, "\r\x1b[K");
    progress.shown = false;
}

// Caller holds progress.mutex. The line never reaches the last column, so the
// terminal never wraps it and "\r" always returns to its start.
void DrawProgressLine(Progress& progress) {
    const std::string head =
        std::string(kProgramName) + ": " + std::to_string(progress.done) + " file(s) done";
    std::string line = head;
    if (!progress.current.empty()) {
        const std::size_t columns = TerminalColumns();
        const std::size_t used = head.size() + 2;
        if (columns > used + 4) {
            std::wstring name = progress.current;
            const std::size_t room = columns - used - 1;
            if (name.size() > room) name = name.substr(0, room - 3) + L"...";
            line += ", " + joyvert::WideToUtf8(name);
        }
    }
    WriteAll(stderr, "\r" + line + "\x1b[K");
    std::fflush(stderr);
    progress.shown = true;
}

void RunProgress(Progress& progress) {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(progress.mutex);
    // A short run ends before anything is drawn.
    if (progress.wake.wait_for(lock, 1s, [&] { return progress.stop; })) return;
    while (!progress.stop) {
        DrawProgressLine(progress);
        progress.wake.wait_for(lock, 200ms, [&] { return progress.stop; });
    }
}

void StartProgress(Progress& progress) {
    if (!progress.enabled) return;
    progress.thread = std::thread(RunProgress, std::ref(progress));
}

void StopProgress(Progress& progress) {
    if (!progress.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.stop = true;
    }
    progress.wake.notify_all();
    progress.thread.join();
    ClearProgressLine(progress);
    std::fflush(stderr);
}

// One line on stdout, never mixed with a progress line on the same terminal.
void PrintLine(Progress& progress, const std::string& line) {
    if (progress.enabled && progress.sharesTerminal) {
        std::lock_guard<std::mutex> lock(progress.mutex);
        ClearProgressLine(progress);
        WriteAll(stdout, line + "\n");
        std::fflush(stdout);
        return;
    }
    WriteAll(stdout, line + "\n");
}

// One diagnostic line on stderr, after the report lines before it.
void PrintDiagnostic(Progress& progress, const std::string& text) {
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(progress.mutex, std::defer_lock);
    if (progress.enabled) {
        lock.lock();
        ClearProgressLine(progress);
    }
    WriteAll(stderr, std::string(kProgramName) + ": " + text + "\n");
    std::fflush(stderr);
}

// A name as the terminal may show it: raw bytes could forge a report line or
// drive the terminal.
std::wstring ShownName(const fs::path& path) {
    return joyvert::Utf8ToWide(joyvert::QuoteForTerminal(joyvert::PathBytes(path.filename())));
}

const char* FormatName(joyvert::ImageFormat format) {
    switch (format) {
        case joyvert::ImageFormat::Plain: return "plain";
        case joyvert::ImageFormat::Interleaved: return "interleaved";
    }
    return "unknown";
}

// The controller report's fields, added to a file's JSON object.
void AddControllerJson(nlohmann::ordered_json& object, const joyvert::ControllerReport& report) {
    if (!report.analysed) return;
    const m68k::Analysis& a = report.analysis;
    object["verdict"] = report.verdict;
    object["losesPlayer"] = joyvert::LosesPlayer(report);
    object["rewritesApplied"] = report.rewritesApplied;
    object["codeReachedBytes"] = a.reachedBytes;
    object["entryPoints"] = a.entryPoints;
    object["unfollowedJumps"] = a.unfollowedJumps;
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
        if (p.form != m68k::AccessForm::Absolute) item["baseRegister"] = "a" + std::to_string(p.baseReg);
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
        rewrites.push_back({{"address", w.address},
                            {"old", joyvert::HexBytes(w.before.data(), w.length)},
                            {"new", joyvert::HexBytes(w.after.data(), w.length)},
                            {"text", w.text}});
    }
    object["rewrites"] = std::move(rewrites);
    nlohmann::ordered_json unsure = nlohmann::ordered_json::array();
    for (const m68k::Unsure& u : a.unsure) unsure.push_back({{"address", u.address}, {"reason", u.reason}});
    object["leftAlone"] = std::move(unsure);
}

// --inspect: the file's name and verdict, then the report indented; files
// that are no ROM keep their report line.
std::string InspectText(const joyvert::FileReport& report, const std::string& line) {
    if (!report.controller.analysed) return line;
    std::string text = joyvert::WideToUtf8(joyvert::DisplayName(report.path)) + ": " + report.controller.verdict;
    for (const std::string& item : joyvert::ControllerReportLines(report.controller)) text += "\n  " + item;
    return text;
}

// A path for JSON: its exact text, or for a name that is not text a readable
// form, with the name's bytes left in rawBytes for "pathBytes" (else empty).
std::string JsonPath(const fs::path& path, std::string& rawBytes) {
    rawBytes = joyvert::PathBytes(path);
    if (!joyvert::IsValidUtf8(rawBytes)) return joyvert::WideToUtf8(joyvert::DisplayPath(path));
    std::string text;
    text.swap(rawBytes);
    return text;
}

// A name that is not text cannot be given as a JSON string; its bytes can.
void AddPathBytes(nlohmann::ordered_json& object, const std::string& rawBytes) {
    if (!rawBytes.empty()) object["pathBytes"] = joyvert::Base64(rawBytes);
}

std::string JsonLine(const joyvert::FileReport& report, const std::string& line, bool dryRun) {
    const gencart::PatchResult& r = report.result;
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
    };
    AddPathBytes(object, rawBytes);
    AddControllerJson(object, report.controller);
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

using FileKey = joyvert::FileIdentity;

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
    bool anyErrorLine = false;
    bool anyFolderError = false;
    bool rememberAll = false;
    std::set<FileKey> seen;
    // Files are put in place and reported in groups (none when restoring).
    joyvert::PatchGroup* group = nullptr;
    // Files rewritten during a walk: a listing that shows one again passes over it.
    joyvert::RewrittenFiles rewritten;
};

void Count(RunState& state, joyvert::Outcome outcome) {
    if (outcome == joyvert::Outcome::AlreadyPatched) ++state.alreadyPatched;
    for (std::size_t i = 0; i < kSummaryOrder.size(); ++i) {
        if (kSummaryOrder[i] == outcome) ++state.counts[i];
    }
    ++state.files;
}

// Whether a file is met for the first time in this run. Only files that can
// be met twice are remembered (every file when several paths were named;
// otherwise links and files with more than one name), so a walk over a plain
// tree keeps nothing per file and its memory stays flat. A link to a file that
// the walk reaches under its own name is passed over wherever it comes.
#ifdef _WIN32
// Where a path really leads, links and junctions followed; given without its
// \\?\ prefix, which the standard library cannot take apart.
fs::path RealPath(const fs::path& path, std::error_code& ec) {
    fs::path real;
    std::string why;
    if (!joyvert::win::FinalPath(path, real, why)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return joyvert::win::ShortForm(real);
}

// Two spellings of one name (GAME.BIN, Game.bin, a short 8.3 name) are one
// file: it is known by its identity, never by its text.
bool Identify(const fs::path& path, FileKey& key, bool& manyNames, bool& isLink) {
    joyvert::win::FileFacts facts;
    if (!joyvert::win::FactsOf(path, facts)) return false;
    key = {facts.volume, facts.index};
    manyNames = facts.links > 1;
    // MinGW's standard library cannot tell a link from its target; the real
    // path can. A name reached through a link, or spelt otherwise, is kept.
    fs::path real;
    std::string why;
    const std::wstring given = joyvert::win::LongPath(path);
    isLink = !joyvert::win::FinalPath(path, real, why) ||
             CompareStringOrdinal(given.c_str(), -1, real.c_str(), -1, TRUE) != CSTR_EQUAL;
    return true;
}
#else
fs::path RealPath(const fs::path& path, std::error_code& ec) { return fs::canonical(path, ec); }
#endif

bool FirstVisit(RunState& state, const fs::path& path, const joyvert::FolderEntry* entry, const fs::path& walkRoot,
                bool& remembered) {
    std::error_code ec;
#ifdef _WIN32
    FileKey key;
    bool manyNames = false;
    bool isLink = false;
    (void)entry;  // on Windows a walked file is opened by its path
    if (!Identify(path, key, manyNames, isLink)) return true;  // the job reports what is wrong with it
#else
    const bool isLink = fs::is_symlink(fs::symlink_status(path, ec));
    struct stat st {};
    const int rc = entry != nullptr ? ::fstatat(entry->folderFd, entry->name.c_str(), &st, 0)
                                    : ::stat(path.c_str(), &st);
    if (rc != 0) return true;  // the job reports what is wrong with it
    const FileKey key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    const bool manyNames = st.st_nlink > 1;
#endif
    if (state.seen.count(key) != 0) return false;
    if (isLink && !walkRoot.empty()) {
        const fs::path target = RealPath(path, ec);
        const fs::path root = RealPath(walkRoot, ec);
        if (!ec && joyvert::HasRomExtension(target)) {
            const fs::path rel = target.lexically_relative(root);
            if (!rel.empty() && *rel.begin() != "..") return false;
        }
    }
    remembered = state.rememberAll || isLink || manyNames;
    if (remembered) state.seen.insert(key);
    return true;
}

// A rewritten file is a new file on disk (it was replaced, not overwritten),
// so it is remembered under its new identity, and the old one is forgotten:
// any other name of the old file (a hard link) still holds the old bytes and
// is patched in turn, so that all its names end alike.
void RememberRewritten(RunState& state, const joyvert::FileReport& report) {
    state.seen.erase(report.readIdentity);
    state.seen.insert(report.newIdentity);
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

// The second summary line: what the swap does to two players.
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

// After a file's line: the path and reason of an error line on stderr, and one more file done.
void FinishFile(Progress& progress, const fs::path& path, bool isError, const std::string& systemError) {
    // The line names the file only; two files of one name in two folders, and
    // why each failed, are told apart here.
    if (isError) {
        PrintDiagnostic(progress,
                        joyvert::QuotePath(path) + ": " + (systemError.empty() ? "unknown error" : systemError));
    }
    if (progress.enabled) {
        std::lock_guard<std::mutex> lock(progress.mutex);
        ++progress.done;
    }
}

// The file in hand, for the progress line.
void ShowCurrent(Progress& progress, const fs::path& path) {
    if (!progress.enabled) return;
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.current = ShownName(path);
}

// A file's report, once it is final: its line, its counts and its diagnostic.
void ReportFile(RunState& state, const joyvert::FileReport& report) {
    Progress& progress = *state.progress;
    const std::string line = joyvert::WideToUtf8(joyvert::ReportLine(report, ShownName(report.path)));
    const bool isError = line.compare(0, std::strlen(kErrorTag), kErrorTag) == 0;

    Count(state, report.outcome);
    CountPlayers(state, report);
    state.anyErrorLine = state.anyErrorLine || isError;
    if (!state.settings->quiet || isError) {
        PrintLine(progress, state.settings->json      ? JsonLine(report, line, state.settings->job.dryRun)
                            : state.settings->inspect ? InspectText(report, line)
                                                      : line);
    }
    FinishFile(progress, report.path, isError, report.systemError);
}

void HandleFile(RunState& state, const fs::path& path, const joyvert::FolderEntry* entry, const fs::path& walkRoot) {
    ShowCurrent(*state.progress, path);
    joyvert::PatchGroup& group = *state.group;
    bool remembered = false;
    bool first = FirstVisit(state, path, entry, walkRoot, remembered);
    if (!first && group.Holding()) {
        // It may be a file whose new image is still staged: once that is in
        // place its other names are told apart from it again.
        group.Commit();
        first = FirstVisit(state, path, entry, walkRoot, remembered);
    }
    if (first) {
        const bool walked = entry != nullptr;
        group.Patch(path, entry, [&state, remembered, walked](joyvert::FileReport& report) {
            if (report.outcome == joyvert::Outcome::Ok && !state.settings->job.dryRun) {
                if (remembered) RememberRewritten(state, report);
                if (walked) state.rewritten.insert(report.newIdentity);
            }
            ReportFile(state, report);
        });
    } else {
        joyvert::FileReport report;
        report.path = path;
        report.outcome = joyvert::Outcome::Skip;
        report.skipReason = kAlreadyHandledText;
        group.Add(std::move(report), [&state](joyvert::FileReport& r) { ReportFile(state, r); });
    }
}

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
    };
    AddPathBytes(object, rawBytes);
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void HandleRestore(RunState& state, const fs::path& path, const joyvert::FolderEntry* entry,
                   const fs::path& walkRoot) {
    Progress& progress = *state.progress;
    ShowCurrent(progress, path);
    joyvert::RestoreReport report;
    bool remembered = false;
    if (FirstVisit(state, path, entry, walkRoot, remembered)) {
        report = joyvert::RestoreFile(path, entry, state.settings->job.dryRun);
    } else {
        report.path = path;
        report.outcome = joyvert::RestoreOutcome::Skip;
        report.skipReason = kAlreadyHandledText;
    }
    const std::string line = joyvert::RestoreLineUtf8(report, joyvert::WideToUtf8(ShownName(report.path)));
    const bool isError = report.outcome == joyvert::RestoreOutcome::Error;
    ++state.restoreCounts[static_cast<std::size_t>(report.outcome)];
    ++state.files;
    state.anyErrorLine = state.anyErrorLine || isError;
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
    PrintDiagnostic(*state.progress, joyvert::QuotePath(folder) + ": " + FolderErrorText(ec));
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
// The narrow argv only holds the ANSI code page's rendering of each argument,
// which loses any letter outside it; the wide command line holds the names
// themselves.
std::vector<std::string> WideCommandLineUtf8() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(joyvert::WideToUtf8(wide[i]));
    LocalFree(wide);
    return args;
}

struct ConsoleState {
    UINT codePage = 0;
    HANDLE handles[2] = {};
    DWORD modes[2] = {};
};
ConsoleState g_console;

void RestoreConsole() {
    for (int i = 0; i < 2; ++i) {
        if (g_console.handles[i] != nullptr) SetConsoleMode(g_console.handles[i], g_console.modes[i]);
    }
    if (g_console.codePage != 0) SetConsoleOutputCP(g_console.codePage);
}

// Everything is written as UTF-8 and the progress line uses terminal escape
// sequences; a console is switched to both for the run and given its own
// settings back at the end.
void PrepareConsole() {
    bool any = false;
    const DWORD standard[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
        const HANDLE handle = GetStdHandle(standard[i]);
        DWORD mode = 0;
        if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) continue;
        any = true;
        if (SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            g_console.handles[i] = handle;
            g_console.modes[i] = mode;
        }
    }
    if (!any) return;
    const UINT codePage = GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) g_console.codePage = codePage;
    std::atexit(RestoreConsole);
}
#endif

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

int Run(const CliSettings& settings) {
    if (!CheckPaths(settings.paths)) {
        std::fprintf(stderr, "%s: nothing was changed.\n", kProgramName);
        return kExitUsage;
    }

    Progress progress;
    progress.enabled = !settings.quiet && IsTerminal(stderr);
    progress.sharesTerminal = IsTerminal(stdout);
    RunState state;
    state.settings = &settings;
    state.progress = &progress;
    state.rememberAll = settings.paths.size() > 1;

    const auto handle = settings.restore ? HandleRestore : HandleFile;
    // Folders are flushed once per group of replaced files, and before the
    // run ends, however it ends.
    struct FolderFlushes {
        FolderFlushes() { joyvert::DeferFolderFlushes(true); }
        ~FolderFlushes() { joyvert::DeferFolderFlushes(false); }
    } folderFlushes;
    joyvert::PatchGroup group(settings.job);
    state.group = &group;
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
                    &state.rewritten);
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
        std::fflush(stdout);
        std::fprintf(stderr, "%s: stopped: %s\n", kProgramName, e.what());
        return kExitFileError;
    }
    joyvert::FlushFolders();
    StopProgress(progress);

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: could not write the report to standard output\n", kProgramName);
        return kExitFileError;
    }
    if (!settings.quiet) {
        std::fprintf(stderr, "%s\n", Summary(state).c_str());
        const std::string players = PlayersSummary(state);
        if (!players.empty()) std::fprintf(stderr, "%s\n", players.c_str());
    }
    return state.anyErrorLine || state.anyFolderError ? kExitFileError : kExitOk;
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

void ApplyPlayerOptions(CliSettings& settings) {
    // Every ROM to swap is read for the summary's warning about a lost player.
    settings.job.analyze = settings.job.patch.swapPorts || settings.inspect;
    settings.job.keepBothPlayers = settings.bothPlayers;
    if (settings.inspect) settings.job.dryRun = true;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // Past a file-size limit (ulimit -f) a write must fail with EFBIG and
    // become an error line, not end the run before it can say what happened.
    std::signal(SIGXFSZ, SIG_IGN);
#else
    std::vector<std::string> utf8Args = WideCommandLineUtf8();
    std::vector<char*> utf8Argv;
    for (std::string& arg : utf8Args) utf8Argv.push_back(arg.data());
    if (!utf8Argv.empty()) {
        argc = static_cast<int>(utf8Argv.size());
        argv = utf8Argv.data();
    }
    PrepareConsole();
#endif
    // A report piped to a log keeps every finished file's line even if the run is interrupted.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    CliSettings settings;
    bool noSwap = false;
    bool noChecksum = false;
    bool noBackup = false;
    bool again = false;

    CLI::App app(
        "Patches Sega Genesis / Mega Drive ROM images so that the game reads its controller\n"
        "from the other port, repairs the header checksum and keeps a .bak copy of each file.",
        kProgramName);
    CLI::Option* noSwapFlag =
        app.add_flag("--no-swap", noSwap, "Do not swap the port 1 and port 2 register references");
    CLI::Option* noChecksumFlag = app.add_flag("--no-checksum", noChecksum, "Do not repair the header checksum");
    CLI::Option* noBackupFlag =
        app.add_flag("--no-backup", noBackup, "Do not keep a .bak copy of a file before rewriting it");
    CLI::Option* againFlag = app.add_flag("--again", again,
                 "Patch a file even when it already is its .bak patched with these options\n"
                 "(the swap is its own inverse: this swaps the ports back)");
    app.add_flag("--restore", settings.restore,
                 "Put each file's .bak back in its place and remove the backup (undoes patching)")
        ->excludes(againFlag)
        ->excludes(noSwapFlag)
        ->excludes(noChecksumFlag)
        ->excludes(noBackupFlag);
    app.add_flag("-n,--dry-run", settings.job.dryRun,
                 "Read and patch in memory and report as usual, but write nothing");
    app.add_flag("--json", settings.json, "One JSON object per file on stdout instead of report lines");
    app.add_flag("-q,--quiet", settings.quiet, "Print only the [ERROR] lines, no summary or progress");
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

    settings.job.patch.swapPorts = !noSwap;
    settings.job.patch.fixChecksum = !noChecksum;
    settings.job.backup = !noBackup;
    settings.job.skipIfPatched = !again;
    ApplyPlayerOptions(settings);
    try {
        return Run(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, e.what());
        return kExitFileError;
    }
}
