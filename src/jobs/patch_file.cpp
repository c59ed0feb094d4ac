#include "jobs/patch_file.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "jobs/fs/backup_state.h"
#include "jobs/fs/safe_io.h"
#include "jobs/smd.h"
#include "jobs/text/text.h"

namespace fs = std::filesystem;

namespace joyvert {

namespace {

// Enough of a file's head to tell whether it is a ROM at all.
constexpr std::size_t kHeadSize = 0x200;

std::wstring Hex4(std::uint16_t v) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring s(4, L'0');
    for (int i = 3; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
        v = static_cast<std::uint16_t>(v >> 4);
    }
    return s;
}

// The image buffer is kept from one file to the next: a batch then reuses
// memory it already has instead of asking the system for fresh pages (which
// it must clear) per file. It keeps its length too, since a vector clears
// every byte it grows by: a second pass over each byte read, were it emptied
// between files. Very large buffers are given back.
constexpr std::size_t kKeptImageBytes = std::size_t{64} << 20;

class ReusedImage {
public:
    ReusedImage() { image.swap(Spare()); }
    ~ReusedImage() {
        if (image.capacity() <= kKeptImageBytes) image.swap(Spare());
    }
    ReusedImage(const ReusedImage&) = delete;
    ReusedImage& operator=(const ReusedImage&) = delete;
    std::vector<std::uint8_t> image;

private:
    static std::vector<std::uint8_t>& Spare() {
        thread_local std::vector<std::uint8_t> spare;
        return spare;
    }
};

FileReport ReadFailed(FileReport report, const std::string& why) {
    report.outcome = Outcome::ReadError;
    report.systemError = why;
    return report;
}

FileReport Skipped(FileReport report, const std::string& why) {
    report.outcome = Outcome::Skip;
    report.skipReason = why;
    return report;
}

FileReport NotAsExpected(FileReport report, const char* why) {
    report.notAsExpected = true;
    return Skipped(report, why);
}

FileReport Changed(FileReport report, const std::string& why) {
    report.outcome = Outcome::Changed;
    report.systemError = why;
    return report;
}

// With stageInto, a file to be rewritten is only staged (its new image
// written and on its way to the disk) and handed over there, its report Ok
// until the commit says otherwise.
FileReport PatchFileOrThrow(const fs::path& path, const FolderEntry* entry, const JobOptions& options,
                            std::unique_ptr<SourceFile>* stageInto) {
    FileReport report;
    report.path = path;

    // The file is opened once; everything below reads, backs up and replaces
    // that very file, never whatever its name leads to later.
    auto opened = std::make_unique<SourceFile>();
    SourceFile& file = *opened;
    bool notRegular = false;
    std::string error;
    if (!file.Open(path, entry, notRegular, error))
        return notRegular ? Skipped(report, kNotRegularText) : ReadFailed(report, error);
    report.readIdentity = file.Identity();
    const std::uint64_t size = file.Size();
    if (size == 0) return options.skipEmpty ? Skipped(report, kEmptyText) : ReadFailed(report, "file is empty");
    if (size >= kMaxFileSize) return Skipped(report, kTooLargeText);

    ReusedImage buffer;
    std::vector<std::uint8_t>& image = buffer.image;
    const std::size_t fileSize = static_cast<std::size_t>(size);
    // Reads on from what is already held up to upTo bytes of the file. Only
    // the first `have` bytes are this file's: past them the buffer may still
    // hold the file before's, until the whole file is read.
    std::size_t have = 0;
    auto readTo = [&](std::size_t upTo) {
        if (image.size() < upTo) image.resize(upTo);
        if (!file.ReadAt(have, image.data() + have, upTo - have, error)) return false;
        have = upTo;
        return true;
    };
    if (!readTo(std::min(fileSize, kHeadSize))) return ReadFailed(report, error);
    // A file that is not a ROM is known from its head; the rest is never
    // read. A plain ROM is taken as one whatever its name; only a file that
    // is not one is looked at as a copier image, from its first block.
    if (!gencart::LooksLikeRom(image.data(), have, fileSize)) {
        bool interleaved = false;
        if (MayBeInterleaved(image.data(), have, fileSize)) {
            if (!readTo(kSmdHeadSize)) return ReadFailed(report, error);
            interleaved = LooksInterleaved(image.data(), have, fileSize);
        }
        if (!interleaved) {
            report.result.message = gencart::kRejectionText;
            return Skipped(report, report.result.message);
        }
        report.format = ImageFormat::Interleaved;
    }
    // Exactly the file's size, so that converting an interleaved image
    // back and forth in place never needs a second buffer.
    image.reserve(fileSize);
    if (!readTo(fileSize)) return ReadFailed(report, error);
    image.resize(fileSize);  // the file's bytes alone from here on
    if (!file.EndsAtOpenedSize(error)) return Changed(report, error);
    if (options.onlyIfFileIs != nullptr && image != *options.onlyIfFileIs)
        return NotAsExpected(report, kChangedSinceCheckedText);
    bool patchedBefore = false;
    EarlierPatch earlier;
    if (options.skipIfPatched) {
        std::vector<std::uint8_t> backup;
        patchedBefore = file.ReadBackup(backup) &&
                        MatchBackup(std::move(backup), image, earlier) == BackupMatch::Patched;
    }

    // The engine sees the plain image; the file keeps its own layout and header.
    SmdHeader copierHeader{};
    if (report.format == ImageFormat::Interleaved) Deinterleave(image, copierHeader);
    report.result = PatchPlainImage(image, options, &report.controller);
    if (!report.result.looksLikeRom) return Skipped(report, report.result.message);
    if (options.onlyIfImageBecomes != nullptr && image != *options.onlyIfImageBecomes)
        return NotAsExpected(report, kPatchNotCheckedText);
    if (!report.result.modified) {
        report.outcome = Outcome::NoChange;
        return report;
    }
    if (patchedBefore) {
        report.outcome = Outcome::AlreadyPatched;
        report.earlier = earlier;
        report.skipReason = AlreadyPatchedText(earlier);
        return report;
    }
    if (options.dryRun) {
        report.outcome = Outcome::Ok;
        return report;
    }
    // A file another program is writing is left to it, before anything is made.
    if (!file.HoldOffWriters(error)) {
        report.outcome = Outcome::WriteError;
        report.systemError = error;
        return report;
    }

    if (options.backup) {
        const BackupResult backup = file.Backup(error);
        report.notice = file.Notice();
        switch (backup) {
            case BackupResult::Made: report.backupMade = true; break;
            case BackupResult::Kept: break;
            case BackupResult::Failed:
                report.outcome = Outcome::BackupError;
                report.systemError = error;
                return report;
        }
    }

    if (report.format == ImageFormat::Interleaved) Interleave(image, copierHeader);
    const ReplaceResult written = stageInto != nullptr ? file.Stage(image.data(), image.size(), error)
                                                       : file.Replace(image.data(), image.size(), report.newIdentity, error);
    switch (written) {
        case ReplaceResult::Replaced: break;
        case ReplaceResult::Changed: return Changed(report, error);
        case ReplaceResult::Failed:
            report.outcome = Outcome::WriteError;
            report.systemError = error;
            return report;
    }
    report.outcome = Outcome::Ok;
    if (stageInto != nullptr) *stageInto = std::move(opened);
    return report;
}

FileReport PatchFileCaught(const fs::path& path, const FolderEntry* entry, const JobOptions& options,
                           std::unique_ptr<SourceFile>* stageInto) {
    try {
        return PatchFileOrThrow(path, entry, options, stageInto);
    } catch (const std::bad_alloc&) {
        FileReport report;
        report.path = path;
        return ReadFailed(report, "not enough memory");
    } catch (const std::exception& e) {
        FileReport report;
        report.path = path;
        return ReadFailed(report, e.what());
    }
}

}  // namespace

gencart::PatchResult PatchPlainImage(std::vector<std::uint8_t>& image, const JobOptions& options,
                                     ControllerReport* controller) {
    const bool rewrite = options.keepBothPlayers && options.patch.swapPorts;
    bool rewritten = false;
    if (options.analyze && (controller != nullptr || rewrite) &&
        gencart::LooksLikeRom(image.data(), image.size(), image.size())) {
        // The analysis is a report: when it fails, the patch goes on without
        // its rewrites and the report says why it could not tell.
        m68k::Analysis analysis;
        try {
            analysis = m68k::Analyze(image.data(), image.size());
        } catch (const std::bad_alloc&) {
            analysis = m68k::FailedAnalysis(image.size(), "not enough memory");
        } catch (const std::exception& e) {
            analysis = m68k::FailedAnalysis(image.size(), e.what());
        }
        rewritten = rewrite && !analysis.rewrites.empty() &&
                    m68k::ApplyRewrites(image.data(), image.size(), analysis.rewrites);
        if (controller != nullptr) {
            try {
                *controller = MakeControllerReport(std::move(analysis), rewritten);
            } catch (const std::bad_alloc&) {
                *controller = MakeControllerReport(m68k::FailedAnalysis(image.size(), "not enough memory"), rewritten);
            }
        }
    }
    gencart::PatchResult result = gencart::PatchRom(image, options.patch);
    // Rewritten bytes are a change even where the swap found nothing.
    if (rewritten && result.looksLikeRom) result.modified = true;
    return result;
}

FileReport PatchFile(const fs::path& path, const JobOptions& options) { return PatchFile(path, nullptr, options); }

FileReport PatchFile(const fs::path& path, const FolderEntry* entry, const JobOptions& options) {
    return PatchFileCaught(path, entry, options, nullptr);
}

FileReport PatchFileStaged(const fs::path& path, const FolderEntry* entry, const JobOptions& options,
                           std::unique_ptr<SourceFile>& staged) {
    staged.reset();
    return PatchFileCaught(path, entry, options, &staged);
}

std::string EarlierPatchWords(const EarlierPatch& earlier) {
    std::string words;
    const auto add = [&words](bool on, const char* what) {
        if (!on) return;
        if (!words.empty()) words += ", ";
        words += what;
    };
    add(earlier.portsSwapped, "ports swapped");
    add(earlier.checksumFixed, "checksum fixed");
    add(earlier.bothPlayers, "both players");
    return words;
}

std::string AlreadyPatchedText(const EarlierPatch& earlier) {
    return "already patched (" + EarlierPatchWords(earlier) + ") - skipped.";
}

std::wstring ReportLine(const FileReport& report) { return ReportLine(report, DisplayName(report.path)); }

std::wstring ReportLine(const FileReport& report, const std::wstring& name, LineCut cut) {
    const gencart::PatchResult& r = report.result;
    const auto cutAt = [cut](std::wstring line, std::size_t units) {
        return cut == LineCut::Window ? CutToUtf16Units(line, units) : line;
    };
    switch (report.outcome) {
        case Outcome::ReadError:
            return L"[ERROR] Could not read: " + name;
        case Outcome::Skip:
        case Outcome::AlreadyPatched:
            return L"[SKIP] " + name + L" - " + Utf8ToWide(report.skipReason);
        case Outcome::NoChange:
            // The window formats this line into a buffer of 256 characters.
            return cutAt(L"[NOCHANGE] " + name + L" - nothing to patch (checksum was " +
                             (r.checksumWasValid ? L"already correct" : L"unchanged") + L")",
                         255);
        case Outcome::BackupError:
            return L"[ERROR] Could not back up: " + name;
        case Outcome::WriteError:
            return L"[ERROR] Could not write: " + name;
        case Outcome::Changed:
            return L"[ERROR] Changed while being patched: " + name;
        case Outcome::Ok:
            // ... and this one into a buffer of 512.
            return cutAt(L"[OK] " + name + L" - ports swapped: " + std::to_wstring(r.portSwaps) +
                             L" occurrence(s), checksum " + Hex4(r.oldChecksum) + L" -> " + Hex4(r.newChecksum) +
                             (r.checksumFixed ? L" (fixed)" : L""),
                         511);
    }
    return std::wstring();
}

std::string ReportLineUtf8(const FileReport& report) { return WideToUtf8(ReportLine(report)); }

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::ReadError: return "read-error";
        case Outcome::Skip: return "skip";
        case Outcome::NoChange: return "nochange";
        case Outcome::BackupError: return "backup-error";
        case Outcome::WriteError: return "write-error";
        case Outcome::Changed: return "changed";
        case Outcome::Ok: return "ok";
        case Outcome::AlreadyPatched: return "already-patched";
    }
    return "unknown";
}

}  // namespace joyvert
