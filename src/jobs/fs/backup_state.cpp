#include "jobs/fs/backup_state.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "jobs/fs/card.h"
#include "jobs/patch_file.h"
#include "jobs/smd.h"
#include "jobs/fs/safe_io.h"
#include "jobs/text/sys_error.h"
#include "jobs/text/text.h"
#include "m68k/analyze.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace joyvert {

namespace {

RestoreReport Done(RestoreReport report, RestoreOutcome outcome, const std::string& why = std::string()) {
    report.outcome = outcome;
    if (outcome == RestoreOutcome::Skip) report.skipReason = why;
    if (outcome == RestoreOutcome::Error) report.systemError = why;
    return report;
}

// The first suffix, from kReplacedSuffix on, that free says is no name yet.
template <typename Free>
std::string FreeKeptSuffix(Free free) {
    for (int n = 1;; ++n) {
        const std::string suffix = std::string(kReplacedSuffix) + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (free(suffix) || n == 1000) return suffix;
    }
}

// Keeps the file's own bytes under its name and the first free suffix; an
// existing name is passed over, never replaced.
bool KeepReplaced(SourceFile& current, const fs::path& file, RestoreReport& report, std::string& error) {
    for (int n = 1; n <= 1000; ++n) {
        const std::string suffix = std::string(kReplacedSuffix) + (n == 1 ? std::string() : "-" + std::to_string(n));
        fs::path kept = file.filename();
        kept += suffix;
        bool exists = false;
        if (current.KeepUnder(kept, exists, error)) {
            report.keptSuffix = suffix;
            report.keptAs = file;
            report.keptAs += suffix;
            return true;
        }
        if (!exists) return false;
    }
    error = "no free name to keep the file's bytes under";
    return false;
}

#ifdef _WIN32

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

bool ReadWhole(const fs::path& path, std::uintmax_t size, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.resize(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return false;
    return in.peek() == std::ifstream::traits_type::eof();
}

// Bytes of a backup's head that tell whether it is a ROM, plain or interleaved.
bool HeadIsRom(const fs::path& path, std::uintmax_t size) {
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kSmdHeadSize)));
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size())))
        return false;
    return gencart::LooksLikeRom(head.data(), head.size(), static_cast<std::size_t>(size)) ||
           LooksInterleaved(head.data(), head.size(), size);
}

bool Writable(const fs::path& file, std::string& error) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        error = "the file is read-only";
        return false;
    }
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return false;
    }
    CloseHandle(h);
    return true;
}

bool FlushFile(const fs::path& file, std::string& error) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (!ok) error = LastErrorText();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return ok;
}

bool MoveOver(const fs::path& from, const fs::path& to, std::string& error) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    error = LastErrorText();
    return false;
}

bool RemoveDurably(const fs::path& file, std::string& error) {
    if (DeleteFileW(file.c_str())) return true;
    error = LastErrorText();
    return false;
}

#endif

}  // namespace

fs::path BackupPathOf(const fs::path& file) {
    fs::path backup = file;
    backup += ".bak";
    return backup;
}

namespace {

std::uint16_t StoredChecksum(const std::vector<std::uint8_t>& image) {
    return static_cast<std::uint16_t>((image[gencart::kChecksumOffset] << 8) | image[gencart::kChecksumOffset + 1]);
}

// Whether candidate (the backup's plain image after some of the patch) and
// file agree but for the header checksum, which the file may hold as the
// candidate's (no repair) or as its sum (repaired).
bool Settle(const std::vector<std::uint8_t>& candidate, const std::vector<std::uint8_t>& file, bool swapped,
            bool bothPlayers, EarlierPatch& earlier) {
    constexpr std::size_t sum = gencart::kChecksumOffset;
    if (!std::equal(candidate.begin(), candidate.begin() + sum, file.begin()) ||
        !std::equal(candidate.begin() + sum + 2, candidate.end(), file.begin() + sum + 2))
        return false;
    const std::uint16_t held = StoredChecksum(file);
    const bool repaired = held != StoredChecksum(candidate);
    if (repaired && held != gencart::ImageSum(candidate.data(), candidate.size())) return false;
    earlier.portsSwapped = swapped;
    earlier.checksumFixed = repaired;
    earlier.bothPlayers = bothPlayers;
    return true;
}

// The same on plain images of one length: tries every set of the options
// that changes anything, in a single copy of the backup (the swap is its own
// inverse), the code analysis only when nothing simpler matched.
bool MatchPlain(std::vector<std::uint8_t>& backup, const std::vector<std::uint8_t>& file, EarlierPatch& earlier) {
    if (!gencart::LooksLikeRom(backup.data(), backup.size(), backup.size())) return false;
    const gencart::PatchOptions swapOnly{true, false};
    // The checksum alone.
    if (Settle(backup, file, false, false, earlier)) return true;
    // The swap, with the checksum repaired or not.
    const int swaps = gencart::PatchRom(backup, swapOnly).portSwaps;
    if (swaps > 0 && Settle(backup, file, true, false, earlier)) return true;
    if (swaps > 0) gencart::PatchRom(backup, swapOnly);
    // Both players kept: the code rewritten first, then the swap. The
    // analysis is a report: where it cannot be made, that set is not tried.
    bool rewritten = false;
    try {
        const m68k::Analysis analysis = m68k::Analyze(backup.data(), backup.size());
        rewritten = !analysis.rewrites.empty() &&
                    m68k::ApplyRewrites(backup.data(), backup.size(), analysis.rewrites);
    } catch (const std::exception&) {
        rewritten = false;
    }
    if (!rewritten) return false;
    const int bothSwaps = gencart::PatchRom(backup, swapOnly).portSwaps;
    return Settle(backup, file, bothSwaps > 0, true, earlier);
}

}  // namespace

BackupMatch MatchBackup(std::vector<std::uint8_t> backupBytes, std::vector<std::uint8_t>& fileBytes,
                        EarlierPatch& earlier) {
    earlier = EarlierPatch{};
    if (backupBytes.empty() || backupBytes.size() != fileBytes.size()) return BackupMatch::Unrelated;
    if (backupBytes == fileBytes) return BackupMatch::Identical;
    const std::size_t size = backupBytes.size();
    if (gencart::LooksLikeRom(backupBytes.data(), size, size))
        return MatchPlain(backupBytes, fileBytes, earlier) ? BackupMatch::Patched : BackupMatch::Unrelated;
    // A copier image keeps its header; the patch is made on the plain image.
    if (!LooksInterleaved(backupBytes.data(), size, size) ||
        !std::equal(backupBytes.begin(), backupBytes.begin() + kSmdHeaderSize, fileBytes.begin()))
        return BackupMatch::Unrelated;
    SmdHeader backupHeader{}, fileHeader{};
    if (!Deinterleave(backupBytes, backupHeader) || !Deinterleave(fileBytes, fileHeader))
        return BackupMatch::Unrelated;
    struct Reinterleave {
        std::vector<std::uint8_t>& bytes;
        const SmdHeader& header;
        ~Reinterleave() { Interleave(bytes, header); }
    } giveBack{fileBytes, fileHeader};
    return MatchPlain(backupBytes, fileBytes, earlier) ? BackupMatch::Patched : BackupMatch::Unrelated;
}

#ifdef _WIN32

RestoreReport RestoreFile(const fs::path& file, const FolderEntry* /*entry*/, bool dryRun, bool force) {
    RestoreReport report;
    report.path = file;
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec) return Done(report, RestoreOutcome::Error, ErrorText(ec));
    if (!fs::is_regular_file(status)) return Done(report, RestoreOutcome::Skip, kNotRegularText);
    const bool isLink = fs::is_symlink(fs::symlink_status(file, ec));
    const fs::path real = isLink ? fs::canonical(file, ec) : file;
    if (ec) return Done(report, RestoreOutcome::Error, ErrorText(ec));

    const fs::path backup = BackupPathOf(file);
    const fs::file_status backupStatus = fs::symlink_status(backup, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Done(report, RestoreOutcome::Error, ErrorText(ec));
    if (!fs::exists(backupStatus)) return Done(report, RestoreOutcome::Skip, kNoBackupText);
    if (!fs::is_regular_file(backupStatus)) return Done(report, RestoreOutcome::Skip, kBackupNotRegularText);
    const std::uintmax_t size = fs::file_size(backup, ec);
    if (ec) return Done(report, RestoreOutcome::Error, ErrorText(ec));
    if (size == 0 || size >= kMaxFileSize || !HeadIsRom(backup, size))
        return Done(report, RestoreOutcome::Skip, kBackupNotRomText);

    {
        std::vector<std::uint8_t> backupBytes, fileBytes;
        if (size <= fs::file_size(real, ec) && !ec && ReadWhole(backup, size, backupBytes) &&
            ReadWhole(real, fs::file_size(real, ec), fileBytes) &&
            IsIncompleteCopy(backupBytes.data(), backupBytes.size(), fileBytes.data(), fileBytes.size()))
            return Done(report, RestoreOutcome::Skip, kIncompleteBackupText);
    }

    // The file, opened once: what is compared with the backup is what is replaced.
    SourceFile current;
    bool notRegular = false;
    std::string error;
    if (!current.Open(file, nullptr, notRegular, error))
        return notRegular ? Done(report, RestoreOutcome::Skip, kNotRegularText)
                          : Done(report, RestoreOutcome::Error, error);
    const bool itself = fs::equivalent(backup, real, ec) && !ec;
    if (itself) {
        report.match = BackupMatch::Identical;
    } else if (current.Size() == size) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        std::vector<std::uint8_t> backupBytes;
        if (!current.ReadAt(0, bytes.data(), bytes.size(), error) || !current.EndsAtOpenedSize(error))
            return Done(report, RestoreOutcome::Error, error);
        if (!ReadWhole(backup, size, backupBytes))
            return Done(report, RestoreOutcome::Error, "the backup could not be read");
        report.match = MatchBackup(std::move(backupBytes), bytes, report.earlier);
    }
    report.compared = true;
    const bool keep = report.match == BackupMatch::Unrelated;
    if (keep && !force) return Done(report, RestoreOutcome::Skip, kNotPatchedFormText);

    if (!Writable(real, error)) return Done(report, RestoreOutcome::Error, error);
    if (dryRun) {
        if (keep) {
            report.keptSuffix = FreeKeptSuffix([&](const std::string& candidate) {
                fs::path there = file;
                there += candidate;
                std::error_code missing;
                return !fs::exists(fs::symlink_status(there, missing));
            });
            report.keptAs = file;
            report.keptAs += report.keptSuffix;
        }
        return Done(report, RestoreOutcome::Restored);
    }

    // A backup that is the file itself under a second name (a run stopped
    // between linking the backup and replacing the file) already matches it.
    if (itself) {
        if (!RemoveDurably(backup, error)) return Done(report, RestoreOutcome::Error, error);
        return Done(report, RestoreOutcome::Restored);
    }
    if (keep && !KeepReplaced(current, file, report, error)) return Done(report, RestoreOutcome::Error, error);
    if (!isLink) {
        if (!current.Unchanged(error)) return Done(report, RestoreOutcome::Error, error);
        // A file still open here could not be replaced.
        CloseHandle(static_cast<HANDLE>(current.handle));
        current.handle = nullptr;
        if (!FlushFile(backup, error) || !MoveOver(backup, file, error))
            return Done(report, RestoreOutcome::Error, error);
        return Done(report, RestoreOutcome::Restored);
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadWhole(backup, size, bytes)) return Done(report, RestoreOutcome::Error, "the backup could not be read");
    FileIdentity written;
    if (current.Replace(bytes.data(), bytes.size(), written, error) != ReplaceResult::Replaced)
        return Done(report, RestoreOutcome::Error, error);
    RemoveDurably(backup, error);  // the file is back either way; a backup left over is harmless
    return Done(report, RestoreOutcome::Restored);
}

#else

// Whether the backup is what an interrupted copy of the file leaves (its
// first bytes, then nothing or zeros): putting it back would cut the file.
bool IncompleteBackupOf(int folder, const std::string& name, int backupFd, std::uintmax_t backupSize) {
    const int fileFd = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fileFd < 0) return false;
    struct stat st {};
    bool incomplete = false;
    if (::fstat(fileFd, &st) == 0 && backupSize <= static_cast<std::uintmax_t>(st.st_size)) {
        IncompleteCopyCheck check;
        std::vector<std::uint8_t> a(std::size_t{1} << 20), b(a.size());
        std::string error;
        bool read = true;
        for (std::uintmax_t at = 0; read && at < backupSize;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(a.size(), backupSize - at));
            read = ReadFully(backupFd, at, a.data(), n, error) && ReadFully(fileFd, at, b.data(), n, error);
            if (read) check.Feed(a.data(), b.data(), n);
            at += n;
        }
        incomplete = read && check.Incomplete(backupSize, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fileFd);
    return incomplete;
}

RestoreReport RestoreFile(const fs::path& file, const FolderEntry* entry, bool dryRun, bool force) {
    // Everything goes through the file's folder, held open: a walked file at
    // any depth, past the system's path limit.
    RestoreReport report;
    report.path = file;
    const fs::path parent = file.parent_path();
    const int folder = entry != nullptr ? ::fcntl(entry->folderFd, F_DUPFD_CLOEXEC, 0)
                                        : ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{folder};
    const std::string name = entry != nullptr ? entry->name.native() : file.filename().native();
    const std::string backup = name + ".bak";

    struct stat st {}, own {};
    if (::fstatat(folder, name.c_str(), &st, 0) != 0) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
    if (!S_ISREG(st.st_mode)) return Done(report, RestoreOutcome::Skip, kNotRegularText);
    if (::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
        return Done(report, RestoreOutcome::Error, ErrnoText(errno));
    const bool isLink = S_ISLNK(own.st_mode);

    struct stat bak {};
    if (::fstatat(folder, backup.c_str(), &bak, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Done(report, RestoreOutcome::Skip, kNoBackupText);
        return Done(report, RestoreOutcome::Error, ErrnoText(errno));
    }
    if (!S_ISREG(bak.st_mode)) return Done(report, RestoreOutcome::Skip, kBackupNotRegularText);
    const std::uintmax_t size = static_cast<std::uintmax_t>(bak.st_size);
    if (size == 0 || size >= kMaxFileSize) return Done(report, RestoreOutcome::Skip, kBackupNotRomText);
    const int backupFd = ::openat(folder, backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (backupFd < 0) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
    struct Closer backupCloser{backupFd};
    std::string error;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uintmax_t>(size, kSmdHeadSize)));
    if (!ReadFully(backupFd, 0, head.data(), head.size(), error) ||
        !(gencart::LooksLikeRom(head.data(), head.size(), static_cast<std::size_t>(size)) ||
          LooksInterleaved(head.data(), head.size(), size)))
        return Done(report, RestoreOutcome::Skip, kBackupNotRomText);

    if (IncompleteBackupOf(folder, name, backupFd, size))
        return Done(report, RestoreOutcome::Skip, kIncompleteBackupText);

    // The file, opened once: what is compared with the backup is what is replaced.
    SourceFile current;
    bool notRegular = false;
    if (!current.Open(file, entry, notRegular, error))
        return notRegular ? Done(report, RestoreOutcome::Skip, kNotRegularText)
                          : Done(report, RestoreOutcome::Error, error);
    const bool itself = current.Identity() == FileIdentity{static_cast<std::uint64_t>(bak.st_dev),
                                                           static_cast<std::uint64_t>(bak.st_ino)};
    if (itself) {
        report.match = BackupMatch::Identical;
    } else if (current.Size() == size) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        std::vector<std::uint8_t> backupBytes(static_cast<std::size_t>(size));
        if (!current.ReadAt(0, bytes.data(), bytes.size(), error) || !current.EndsAtOpenedSize(error) ||
            !ReadFully(backupFd, 0, backupBytes.data(), backupBytes.size(), error))
            return Done(report, RestoreOutcome::Error, error);
        report.match = MatchBackup(std::move(backupBytes), bytes, report.earlier);
    }
    report.compared = true;
    const bool keep = report.match == BackupMatch::Unrelated;
    if (keep && !force) return Done(report, RestoreOutcome::Skip, kNotPatchedFormText);

    const int probe = ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
    ::close(probe);
    if (dryRun) {
        if (keep) {
            report.keptSuffix = FreeKeptSuffix([&](const std::string& candidate) {
                struct stat there {};
                return ::fstatat(current.givenFolderFd, (current.givenLeaf + candidate).c_str(), &there,
                                 AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
            });
            report.keptAs = file;
            report.keptAs += report.keptSuffix;
        }
        return Done(report, RestoreOutcome::Restored);
    }
    // A program writing the file would go on writing into what is replaced.
    if (!current.HoldOffWriters(error)) return Done(report, RestoreOutcome::Error, error);

    // A backup that is the file itself under a second name (a run stopped
    // between linking the backup and replacing the file) already matches it.
    if (itself) {
        if (::unlinkat(folder, backup.c_str(), 0) != 0) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
        ::fsync(folder);
        return Done(report, RestoreOutcome::Restored);
    }
    if (keep && !KeepReplaced(current, file, report, error)) return Done(report, RestoreOutcome::Error, error);
    if (!isLink) {
        // A backup written by hand may never have reached the disk. The rename
        // is the one step that gives the file its old bytes back and takes the
        // backup's name away together; what fails after it changes neither.
        if (::fsync(backupFd) != 0 && errno != EINVAL) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
        if (!current.Unchanged(error)) return Done(report, RestoreOutcome::Error, error);
        if (::renameat(folder, backup.c_str(), folder, name.c_str()) != 0)
            return Done(report, RestoreOutcome::Error, ErrnoText(errno));
        ::fsync(folder);
        return Done(report, RestoreOutcome::Restored);
    }
    // Through a link the file may live in another folder or on another
    // device: its content is replaced, then the backup goes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!ReadFully(backupFd, 0, bytes.data(), bytes.size(), error))
        return Done(report, RestoreOutcome::Error, "the backup could not be read");
    FileIdentity written;
    if (current.Replace(bytes.data(), bytes.size(), written, error) != ReplaceResult::Replaced)
        return Done(report, RestoreOutcome::Error, error);
    // The file is back either way; a backup left over is harmless.
    if (::unlinkat(folder, backup.c_str(), 0) == 0) ::fsync(folder);
    return Done(report, RestoreOutcome::Restored);
}

#endif

std::string RestoreLineUtf8(const RestoreReport& report, const std::string& shownName) {
    const std::string name = shownName.empty() ? WideToUtf8(DisplayName(report.path)) : shownName;
    switch (report.outcome) {
        case RestoreOutcome::Restored:
            // Forced over a file that is no patched form of the backup: the
            // backup is not known to be its original, and the file's bytes live on.
            if (!report.keptSuffix.empty())
                return "[RESTORED] " + name + " - its .bak put back (forced); the bytes it held are kept as " + name +
                       report.keptSuffix;
            return "[RESTORED] " + name + " - original bytes back from its .bak";
        case RestoreOutcome::Skip: return "[SKIP] " + name + " - " + report.skipReason;
        case RestoreOutcome::Error: return "[ERROR] Could not restore: " + name;
    }
    return std::string();
}

const char* RestoreOutcomeName(RestoreOutcome outcome) {
    switch (outcome) {
        case RestoreOutcome::Restored: return "restored";
        case RestoreOutcome::Skip: return "skip";
        case RestoreOutcome::Error: return "restore-error";
    }
    return "unknown";
}

}  // namespace joyvert
