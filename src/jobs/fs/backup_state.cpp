#include "jobs/fs/backup_state.h"

#include <fstream>
#include <system_error>

#include "jobs/fs/card.h"
#include "jobs/patch_file.h"
#include "jobs/smd.h"
#include "jobs/fs/safe_io.h"
#include "jobs/text/sys_error.h"
#include "jobs/text/text.h"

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

// Through a link the file may live in another folder or on another device:
// its content is replaced (the backup goes once that is done).
bool ReplaceContent(const fs::path& file, const FolderEntry* entry, const std::vector<std::uint8_t>& bytes,
                    std::string& error) {
    SourceFile target;
    bool notRegular = false;
    FileIdentity written;
    return target.Open(file, entry, notRegular, error) &&
           target.Replace(bytes.data(), bytes.size(), written, error) == ReplaceResult::Replaced;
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

bool PatchedFileBytes(std::vector<std::uint8_t>& bytes, const JobOptions& options) {
    if (gencart::LooksLikeRom(bytes.data(), bytes.size(), bytes.size()))
        return PatchPlainImage(bytes, options, nullptr).looksLikeRom;
    if (!LooksInterleaved(bytes.data(), bytes.size(), bytes.size())) return false;
    SmdHeader header{};
    if (!Deinterleave(bytes, header)) return false;
    const bool rom = PatchPlainImage(bytes, options, nullptr).looksLikeRom;
    Interleave(bytes, header);
    return rom;
}

bool IsPatchedFormOf(std::vector<std::uint8_t> backupBytes, const std::vector<std::uint8_t>& fileBytes,
                     const JobOptions& options) {
    return backupBytes.size() == fileBytes.size() && PatchedFileBytes(backupBytes, options) &&
           backupBytes == fileBytes;
}

#ifdef _WIN32

RestoreReport RestoreFile(const fs::path& file, const FolderEntry* /*entry*/, bool dryRun) {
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

    std::vector<std::uint8_t> backupBytes, fileBytes;
    if (size <= fs::file_size(real, ec) && !ec && ReadWhole(backup, size, backupBytes) &&
        ReadWhole(real, fs::file_size(real, ec), fileBytes) &&
        IsIncompleteCopy(backupBytes.data(), backupBytes.size(), fileBytes.data(), fileBytes.size()))
        return Done(report, RestoreOutcome::Skip, kIncompleteBackupText);

    std::string error;
    if (!Writable(real, error)) return Done(report, RestoreOutcome::Error, error);
    if (dryRun) return Done(report, RestoreOutcome::Restored);

    // A backup that is the file itself under a second name (a run stopped
    // between linking the backup and replacing the file) already matches it.
    if (fs::equivalent(backup, real, ec) && !ec) {
        if (!RemoveDurably(backup, error)) return Done(report, RestoreOutcome::Error, error);
        return Done(report, RestoreOutcome::Restored);
    }
    if (!isLink) {
        if (!FlushFile(backup, error) || !MoveOver(backup, file, error))
            return Done(report, RestoreOutcome::Error, error);
        return Done(report, RestoreOutcome::Restored);
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadWhole(backup, size, bytes)) return Done(report, RestoreOutcome::Error, "the backup could not be read");
    if (!ReplaceContent(file, nullptr, bytes, error)) return Done(report, RestoreOutcome::Error, error);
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

RestoreReport RestoreFile(const fs::path& file, const FolderEntry* entry, bool dryRun) {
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

    const int probe = ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
    ::close(probe);
    if (dryRun) return Done(report, RestoreOutcome::Restored);

    // A backup that is the file itself under a second name (a run stopped
    // between linking the backup and replacing the file) already matches it.
    if (bak.st_dev == st.st_dev && bak.st_ino == st.st_ino) {
        if (::unlinkat(folder, backup.c_str(), 0) != 0) return Done(report, RestoreOutcome::Error, ErrnoText(errno));
        ::fsync(folder);
        return Done(report, RestoreOutcome::Restored);
    }
    if (!isLink) {
        // A backup written by hand may never have reached the disk. The rename
        // is the one step that gives the file its old bytes back and takes the
        // backup's name away together; what fails after it changes neither.
        if ((::fsync(backupFd) != 0 && errno != EINVAL) || ::renameat(folder, backup.c_str(), folder, name.c_str()) != 0)
            return Done(report, RestoreOutcome::Error, ErrnoText(errno));
        ::fsync(folder);
        return Done(report, RestoreOutcome::Restored);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!ReadFully(backupFd, 0, bytes.data(), bytes.size(), error))
        return Done(report, RestoreOutcome::Error, "the backup could not be read");
    if (!ReplaceContent(file, entry, bytes, error)) return Done(report, RestoreOutcome::Error, error);
    // The file is back either way; a backup left over is harmless.
    if (::unlinkat(folder, backup.c_str(), 0) == 0) ::fsync(folder);
    return Done(report, RestoreOutcome::Restored);
}

#endif

std::string RestoreLineUtf8(const RestoreReport& report, const std::string& shownName) {
    const std::string name = shownName.empty() ? WideToUtf8(DisplayName(report.path)) : shownName;
    switch (report.outcome) {
        case RestoreOutcome::Restored: return "[RESTORED] " + name + " - original bytes back from its .bak";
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
