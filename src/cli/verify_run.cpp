/*
 * Verifies a list of ROMs on a pool of worker threads while the calling thread reports them in the
 * order given. Workers claim targets through an atomic index and put each finished report in that
 * target's slot; the caller waits for the slots one by one, prints, counts and collects rows for
 * the optional report page. One mutex guards the slots, while the counts and rows belong to the
 * calling thread alone. The MAME program and report folder are checked before any worker starts,
 * so a bad setting ends the run early.
 */
#include "cli/verify_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "cli/json_output.h"
#include "cli/report_page.h"
#include "jobs/text/text.h"
#include "jobs/verify_rom.h"
#include "verify/mame.h"

namespace fs = std::filesystem;

namespace joyvert::cli {
namespace {

// The cores this process may run on: under taskset or a container's CPU set
// that is fewer than the machine has.
unsigned UsableCores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // The set can be too small for the machine, in which case the call fails and the general count
    // below is used.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    // hardware_concurrency may return 0 when the number is unknown; at least one core is assumed.
    return std::max(1u, std::thread::hardware_concurrency());
}

constexpr char kAlreadyHandledText[] = "Same file as another path of this run - skipped.";

// The figures overlap: bothProven and the two one-pad counts split verified among them, while
// cached, written and changedSinceVerified cut across the outcomes.
struct Counts {
    std::size_t files = 0;
    std::size_t verified = 0;
    std::size_t bothProven = 0;
    std::size_t pad2ProvenPad1Lost = 0;
    std::size_t pad1ProvenPad2Lost = 0;
    std::size_t differs = 0;
    std::size_t unsure = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
    std::size_t nothingToPatch = 0;
    std::size_t cached = 0;
    std::size_t written = 0;
    std::size_t changedSinceVerified = 0;
};

void Count(Counts& counts, const VerifyReport& report) {
    ++counts.files;
    if (report.rom.ok && report.rom.cached) ++counts.cached;
    switch (report.outcome) {
        case VerifyOutcome::Verified:
            ++counts.verified;
            // Index 0 is pad 1 and index 1 is pad 2. The else chain puts a verified file in
            // exactly one of the three counts, so they add up to verified.
            if (report.rom.proof.padLost[0]) ++counts.pad2ProvenPad1Lost;
            else if (report.rom.proof.padLost[1]) ++counts.pad1ProvenPad2Lost;
            else ++counts.bothProven;
            break;
        case VerifyOutcome::Differs: ++counts.differs; break;
        case VerifyOutcome::Unsure: ++counts.unsure; break;
        case VerifyOutcome::ReadError:
        case VerifyOutcome::RunError: ++counts.errors; break;
        case VerifyOutcome::Skip: ++counts.skipped; break;
        case VerifyOutcome::NoChange: ++counts.nothingToPatch; break;
    }
    // What became of the write is counted apart from the verdict, and only where a write was
    // tried.
    if (report.applyTried && report.applied.outcome == Outcome::Ok) ++counts.written;
    if (report.applyTried && report.applied.notAsExpected) ++counts.changedSinceVerified;
}

std::string Summary(const Counts& c, const CliSettings& settings) {
    std::string text = std::string(kProgramName) + ": " + std::to_string(c.files) + " file(s): " +
                       std::to_string(c.verified) + " verified (" + std::to_string(c.bothProven) +
                       " both pads proven, " + std::to_string(c.pad2ProvenPad1Lost) + " pad 2 proven, pad 1 lost";
    // This case is named only when it occurred, unlike the other two pad figures, which are
    // printed even at zero.
    if (c.pad1ProvenPad2Lost != 0) text += ", " + std::to_string(c.pad1ProvenPad2Lost) + " pad 1 proven, pad 2 lost";
    text += "), " + std::to_string(c.differs) + " differ, " + std::to_string(c.unsure) + " unsure, " +
            std::to_string(c.errors) + " error, " + std::to_string(c.skipped) + " skip, " +
            std::to_string(c.nothingToPatch) + " nochange";
    if (c.cached != 0) text += " (" + std::to_string(c.cached) + " from the cache)";
    text += settings.applyVerified ? "; " + std::to_string(c.written) + " written (only what is proven)"
                                   : "; nothing written";
    if (c.changedSinceVerified != 0)
        text += ", " + std::to_string(c.changedSinceVerified) + " changed since verified (left as it is)";
    return text;
}

// What a line adds when --apply-verified left the file as it was.
std::string ApplyNote(const VerifyReport& report) {
    switch (report.outcome) {
        case VerifyOutcome::Verified:
            // A verified file not patched before gets no note here.
            return report.alreadyPatched ? " (already patched: left as it is)" : std::string();
        case VerifyOutcome::Differs:
        case VerifyOutcome::Unsure: return " (left as it is: not proven)";
        default: return std::string();
    }
}

std::string PictureName(std::size_t index, const char* which) {
    char name[48];
    // Numbers start at 1, so index 0 gives "rom-00001-original.png". The worker and the report row
    // both build the name from the target's index, which keeps the page's pictures matched to
    // their ROM.
    std::snprintf(name, sizeof name, "rom-%05zu-%s.png", index + 1, which);
    return name;
}

}  // namespace

// Returns kExitUsage if MAME or the report folder cannot be used, kExitFileError if a file, a
// folder, the page or standard output failed or a ROM differs, and kExitOk otherwise.
int RunVerify(const CliSettings& settings, const std::vector<VerifyTarget>& targets, bool folderError,
              Progress& progress) {
    std::string why;
    const fs::path mame = verify::FindMame(settings.mame.empty() ? fs::path() : fs::u8path(settings.mame), why);
    if (mame.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, why.c_str());
        return kExitUsage;
    }
    const fs::path reportDir = settings.reportDir.empty() ? fs::path() : fs::u8path(settings.reportDir);
    if (!reportDir.empty()) {
        std::error_code ec;
        fs::create_directories(reportDir, ec);
        // A folder that exists already is no error; the second test catches a path that does not
        // end up as a directory.
        if (ec || !fs::is_directory(reportDir, ec)) {
            std::fprintf(stderr, "%s: %s: cannot make the report folder\n", kProgramName, settings.reportDir.c_str());
            return kExitUsage;
        }
        // Asked before the verification, so that a foreign index.html is found before any ROM has
        // been played.
        if (!MayWriteReportPage(reportDir)) {
            std::fprintf(stderr, "%s: %s: holds an index.html that is not a report of joyvert-cli: left as it is\n",
                         kProgramName, settings.reportDir.c_str());
            return kExitUsage;
        }
    }

    VerifyOptions base;
    base.job = settings.job;
    // Forced on whatever the job says; writing is requested through apply alone.
    base.job.dryRun = true;
    base.apply = settings.applyVerified;
    base.settings.mame = mame;
    base.settings.frames = settings.frames;
    base.settings.budget = std::chrono::seconds(settings.budgetSeconds);

    verify::Housekeeping(base.settings);

    // One MAME process per core. With a ROM for every core, each core plays
    // whole ROMs, one image after the other: the two images of a ROM may
    // take unlike times (an image plays only the scripts whose input it can
    // see), and a core that finished its image early would wait. Fewer ROMs
    // than cores: each ROM plays its two images at once.
    const unsigned cores = UsableCores();
    // At least 1, so that an empty list still gives valid arithmetic: one worker starts, finds no
    // target and returns.
    const std::size_t files = std::max<std::size_t>(1, targets.size());
    base.settings.parallelImages = cores > 1 && files < cores;
    // With 8 cores, 20 files give 8 workers playing one image at a time; 6 files give 4 workers
    // with two images each; 3 files give 3 workers.
    const std::size_t workers =
        std::min<std::size_t>(base.settings.parallelImages ? std::max(1u, cores / 2) : cores, files);

    std::mutex mutex;
    std::condition_variable ready;
    // Sized once and never resized, so a slot stays in place while threads work on others. An
    // empty optional means that the report is not ready.
    std::vector<std::optional<VerifyReport>> results(targets.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    std::vector<ReportRow> rows;
    for (std::size_t w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (;;) {
                // The atomic increment gives every index to one worker only, without taking the
                // mutex.
                const std::size_t i = next++;
                if (i >= targets.size()) return;
                VerifyReport report;
                // A duplicate is not verified, but it still needs a report: the calling thread
                // waits for every slot and would otherwise never get past this one.
                if (targets[i].duplicate) {
                    report.path = targets[i].path;
                    report.outcome = VerifyOutcome::Skip;
                    report.reason = kAlreadyHandledText;
                } else {
                    // Each file gets its own copy, as the picture paths differ and other workers
                    // read base at the same time.
                    VerifyOptions options = base;
                    if (!reportDir.empty()) {
                        options.pictures.original = reportDir / PictureName(i, "original");
                        options.pictures.patched = reportDir / PictureName(i, "patched");
                    }
                    // An exception leaving a thread function would end the whole program. A
                    // standard one becomes a RunError report for this file, and the worker goes on
                    // to the next.
                    try {
                        report = VerifyFile(targets[i].path, options);
                    } catch (const std::exception& e) {
                        report = VerifyReport{};
                        report.path = targets[i].path;
                        report.outcome = VerifyOutcome::RunError;
                        report.reason = e.what();
                    }
                }
                // Taken only to store the result, so the verification itself runs without the
                // lock.
                std::lock_guard<std::mutex> lock(mutex);
                results[i] = std::move(report);
                ready.notify_all();
            }
        });
    }

    Counts counts;
    bool anyError = folderError;
    StartProgress(progress);
    // Goes by target index, not by finishing time: if the third file is done before the first, its
    // report waits in its slot.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::wstring shown = ShownPath(targets[i].path, targets[i].walkRoot);
        ShowCurrent(progress, shown);
        VerifyReport report;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate is tested before sleeping, so a report stored earlier is not missed.
            ready.wait(lock, [&] { return results[i].has_value(); });
            report = std::move(*results[i]);
            // Moving the report out leaves the optional engaged; the reset releases it. Each slot
            // is waited for once, so nothing looks for it again.
            results[i].reset();
        }
        Count(counts, report);
        const std::string name = WideToUtf8(shown);
        std::string line = VerifyLineUtf8(report, name);
        if (settings.applyVerified) line += ApplyNote(report);
        // Errors are recognised by the prefix of the finished line, so the text made by
        // VerifyLineUtf8 and ReportLineUtf8 decides here. ApplyNote only appends and leaves the
        // prefix alone.
        const bool isError = line.rfind("[ERROR] ", 0) == 0 ||
                             (report.applyTried && ReportLineUtf8(report.applied).rfind("[ERROR] ", 0) == 0);
        // A ROM that differs fails the run even where its line does not count as an error, so
        // under quiet the exit status may be its only trace.
        anyError = anyError || isError || report.outcome == VerifyOutcome::Differs;
        if (!settings.quiet || isError) {
            if (settings.json) {
                // JSON output has one line per file; the plain form adds a second line for the
                // write if one was tried.
                PrintLine(progress, VerifyJsonLine(report, line));
            } else {
                PrintLine(progress, line);
                if (report.applyTried)
                    PrintLine(progress, WideToUtf8(ReportLine(report.applied, shown, LineCut::None)));
            }
        }
        if (!reportDir.empty()) {
            ReportRow row;
            row.name = name;
            row.line = line;
            row.verdict = VerifyOutcomeName(report.outcome);
            // Without pictures the row keeps its text and names no image files.
            if (report.rom.ok && report.rom.pictures) {
                row.original = PictureName(i, "original");
                row.patched = PictureName(i, "patched");
                row.frame = report.rom.pictureFrame;
            }
            rows.push_back(std::move(row));
        }
        // The reason comes from the verification if that failed, otherwise from the attempt to
        // write; it is printed only for an error.
        FinishFile(progress, report.path, isError,
                   report.outcome == VerifyOutcome::RunError || report.outcome == VerifyOutcome::ReadError
                       ? report.reason
                       : report.applied.systemError);
    }
    // All slots have been filled by now, so the workers only have to find the list used up. They
    // refer to locals of this function and must end before it returns.
    for (std::thread& t : pool) t.join();
    // Clears the progress line before the direct writes to stderr below.
    StopProgress(progress);

    if (!reportDir.empty()) {
        std::string error;
        if (!WriteReportPage(reportDir, rows, settings.frames, error)) {
            std::fprintf(stderr, "%s: %s\n", kProgramName, error.c_str());
            anyError = true;
        }
    }
    // Output is buffered, so a failed write, on a full disk for example, may show only at this
    // flush. The run then ends without its summary.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: could not write the report to standard output\n", kProgramName);
        return kExitFileError;
    }
    // Goes to stderr, which leaves standard output to the report lines.
    if (!settings.quiet) std::fprintf(stderr, "%s\n", Summary(counts, settings).c_str());
    return anyError ? kExitFileError : kExitOk;
}

}  // namespace joyvert::cli
