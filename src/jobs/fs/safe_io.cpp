#include "jobs/fs/safe_io.h"

#include "jobs/fs/card.h"
#include "jobs/text/sys_error.h"
#include "jobs/fs/win_fs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace joyvert {

namespace {

// Short on purpose: the folder may already hold names of the maximum length.
fs::path TempNameIn(const fs::path& dir) {
    static std::atomic<unsigned> counter{0};
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ rd() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    std::uint64_t v = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    v ^= v >> 29;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".joyvert-";
    for (int i = 0; i < 10; ++i) {
        name.push_back(kDigits[v % 36]);
        v /= 36;
    }
    name += ".tmp";
    return dir / name;
}

#ifdef _WIN32

fs::path FolderOf(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// The file a path names once links and junctions are followed (the standard
// library cannot see them), in the \\?\ form that reaches past MAX_PATH.
fs::path ResolveLinks(const fs::path& path) {
    fs::path real;
    std::string why;
    if (win::FinalPath(path, real, why)) return real;
    return fs::path(win::LongPath(path));
}

bool WriteAll(HANDLE h, const std::uint8_t* data, std::size_t size, std::string& error) {
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) {
            error = LastErrorText();
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

HANDLE CreateTemp(const fs::path& dir, fs::path& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = TempNameIn(dir);
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

#else  // POSIX

bool DeferFolderFlush(int dir);

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size > (1u << 30) ? (1u << 30) : size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText(errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t ModifiedNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether the file's inode has not changed since the system started. Every
// write, truncation or change of size stamps the change time, which no
// program can set back; so such a file was read back from the disk after the
// start, and every flush of that disk since (the mount's, each commit of the
// file system's journal) has left nothing of it in the disk's cache. Its
// bytes and their place on the disk were there before this run. The start is
// taken from the system's clocks; a second is spared for the coarse clock of
// file times.
bool UnchangedSinceStart(const struct stat& st) {
    static const std::int64_t startNs = [] {
        struct timespec now {}, up {};
        if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0)
            return std::numeric_limits<std::int64_t>::min();
        return (static_cast<std::int64_t>(now.tv_sec) - up.tv_sec - 1) * 1000000000 + (now.tv_nsec - up.tv_nsec);
    }();
    const std::int64_t changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return changedNs < startNs;
}

FileIdentity IdentityOfStat(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Owner, group and mode of the file a new one stands in for, as far as this
// user may set them (anyone may give a file a group they belong to); content
// matters more, so only a refused mode is a failure.
bool TakeOwnerAndModeOf(int fd, uid_t owner, gid_t group, mode_t mode, std::string& error) {
    if (::geteuid() == 0) {
        if (::fchown(fd, owner, group) != 0) { /* keep going */ }
    } else if (group != ::getegid()) {
        if (::fchown(fd, static_cast<uid_t>(-1), group) != 0) { /* keep going */ }
    }
    if (::fchmod(fd, mode & 07777) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    return true;
}

// A file being written in a folder (held open by its descriptor). Where the
// system allows, it has no name until it is complete, so a crash during the
// write leaves nothing behind.
struct TempFile {
    int fd = -1;
    int dir = -1;      // borrowed
    std::string name;  // empty while the file is anonymous
    int linkError = 0; // why a hard link to it was refused, if one was

    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }

    // Every temporary file is locked from its creation until it is renamed
    // or removed, so that a later run tells a leftover from a file being
    // written (RemoveLeftover). Whether the folder takes nameless files is
    // asked once per folder.
    bool Open(int folder, const FileIdentity& folderId, std::string& error) {
        dir = folder;
#ifdef O_TMPFILE
        if (NamelessFilesIn(folderId) != Support::No) {
            fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) {
                NoteNamelessFiles(folderId, true);
                ::flock(fd, LOCK_EX | LOCK_NB);
                return true;
            }
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) NoteNamelessFiles(folderId, false);
        }
#else
        (void)folderId;
#endif
        int err = EEXIST;
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string candidate = TempNameIn(fs::path()).native();
            fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                err = errno;
                if (err != EEXIST) break;
                continue;
            }
            // Between the creation and the lock a cleaning run may have taken
            // the name away: then the name no longer leads to this file.
            struct stat mine {}, named {};
            const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
            if (locked) {
                const bool known = ::fstat(fd, &mine) == 0;
                const int found = known ? ::fstatat(dir, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) : -1;
                if (found == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
                    name = candidate;
                    return true;
                }
                if (!known || (found != 0 && errno != ENOENT)) {
                    // Ours, most likely, and it cannot be checked: it goes
                    // rather than stay behind.
                    err = errno;
                    ::unlinkat(dir, candidate.c_str(), 0);
                    ::close(fd);
                    fd = -1;
                    break;
                }
            }
            ::close(fd);
            fd = -1;
        }
        error = ErrnoText(err);
        return false;
    }

    bool Sync(std::string& error) {
        if (::fsync(fd) != 0 && errno != EINVAL) {
            error = ErrnoText(errno);
            return false;
        }
        return true;
    }

    bool TakeOwnerAndMode(uid_t owner, gid_t group, mode_t mode, std::string& error) {
        return TakeOwnerAndModeOf(fd, owner, group, mode, error);
    }

#ifdef O_TMPFILE
    // Gives the anonymous file the name dest, failing if dest exists.
    bool LinkAnonymous(const std::string& dest, int& err) {
        if (::linkat(fd, "", dir, dest.c_str(), AT_EMPTY_PATH) == 0) return true;
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, procPath.c_str(), dir, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        err = errno;
        return false;
    }
#endif

    // Makes the finished file appear under dest. With replace, an existing
    // dest is swapped out atomically (an entry is replaced, never the target
    // of a link standing there); without, an existing entry makes it fail.
    // check runs first, as close to the replace as can be without widening
    // the one-call window in which a kill leaves a named temporary file; when
    // it fails, nothing is published and changed is set.
    template <typename Check>
    bool Publish(const std::string& dest, bool replace, Check check, bool& changed, std::string& error) {
        if (!check(error)) {
            changed = true;
            return false;
        }
#ifdef O_TMPFILE  // elsewhere (macOS, the BSDs) the file has had its name from the start
        if (name.empty()) {
            if (!replace) {
                int err = 0;
                if (LinkAnonymous(dest, err)) return Finish(false);
                if (err == EEXIST) {
                    error = ErrnoText(err);
                    return false;
                }
            }
            // Give it a temporary name first, then rename over dest.
            for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
                const std::string candidate = TempNameIn(fs::path()).native();
                int err = 0;
                if (LinkAnonymous(candidate, err)) {
                    name = candidate;
                } else if (err != EEXIST) {
                    error = ErrnoText(err);
                    return false;
                }
            }
            if (name.empty()) {
                error = "no free temporary name";
                return false;
            }
        }
#endif
        if (replace) {
            if (::renameat(dir, name.c_str(), dir, dest.c_str()) != 0) {
                error = ErrnoText(errno);
                return false;
            }
        } else if (!RenameNoReplace(dest, error)) {
            return false;
        }
        name.clear();
        return Finish(replace);
    }

    bool RenameNoReplace(const std::string& dest, std::string& error) {
        if (::linkat(dir, name.c_str(), dir, dest.c_str(), 0) == 0) {
            ::unlinkat(dir, name.c_str(), 0);
            return true;
        }
        int err = errno;
        linkError = err;
#if defined(__linux__) && defined(SYS_renameat2)
        if (err != EEXIST) {
            // Folders on FAT cards have no hard links but can rename without replacing.
            constexpr unsigned kRenameNoReplace = 1;
            if (::syscall(SYS_renameat2, dir, name.c_str(), dir, dest.c_str(), kRenameNoReplace) == 0)
                return true;
            err = errno;
        }
#endif
        error = ErrnoText(err);
        return false;
    }

    // The file is in place and its data already flushed: nothing that fails
    // from here on can take that back, so nothing here is reported as a
    // failure. Saying "could not write" about a file that was rewritten would
    // invite a second run, and a second swap undoes the first.
    //
    // After a replace the folder's flush may be put off (DeferFolderFlushes):
    // the file is already whole under its name, old or new, whatever comes.
    // A backup's folder is flushed at once, so that it is on the disk before
    // the file it keeps is replaced, whichever folder that file is in.
    bool Finish(bool replaced) {
        if (!replaced || !DeferFolderFlush(dir)) ::fsync(dir);
        ::close(fd);
        fd = -1;
        return true;
    }
};

// The folder whose flush was put off: one at a time, since a walk finishes a
// folder's files before the next folder's, so one descriptor is held whatever
// the depth of the tree.
struct DeferredFolder {
    bool on = false;
    std::size_t replaces = 0;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

DeferredFolder& Deferred() {
    static DeferredFolder deferred;
    return deferred;
}

// Takes the folder's flush over when flushes are put off; false otherwise.
bool DeferFolderFlush(int dir) {
    DeferredFolder& d = Deferred();
    if (!d.on) return false;
    struct stat st {};
    if (::fstat(dir, &st) != 0) return false;
    if (d.fd < 0 || d.device != st.st_dev || d.inode != st.st_ino) {
        FlushFolders();
        const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return false;
        d.fd = copy;
        d.device = st.st_dev;
        d.inode = st.st_ino;
    }
    if (++d.replaces >= kFolderFlushGroup) FlushFolders();
    return true;
}

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a link";
    return "not a regular file";
}

#endif

}  // namespace

#ifdef _WIN32

namespace {

struct HandleInfo {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    DWORD attributes = 0;
    std::uint64_t links = 1;
};

bool InfoOf(HANDLE h, HandleInfo& info) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(h, &data)) return false;
    info.identity = {data.dwVolumeSerialNumber,
                     (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
    info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    info.modified = static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                              data.ftLastWriteTime.dwLowDateTime);
    info.attributes = data.dwFileAttributes;
    info.links = data.nNumberOfLinks;
    return true;
}

// What stands under a name itself, a link not followed.
HANDLE OpenEntry(const fs::path& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

// A new image written to a named temporary file beside the file it replaces,
// still open so that its flush can come later, from any thread. Dropped
// before its commit, it is removed.
struct StagedImage {
    HANDLE file = INVALID_HANDLE_VALUE;
    fs::path name;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;  // of the file it replaces
    bool known = false;                          // written holds its identity
    HandleInfo written;
    bool done[SourceFile::kStagedParts] = {};

    StagedImage() = default;
    StagedImage(const StagedImage&) = delete;
    StagedImage& operator=(const StagedImage&) = delete;
    ~StagedImage() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (!name.empty()) DeleteFileW(name.c_str());
    }
};

SourceFile::SourceFile() = default;

SourceFile::~SourceFile() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(static_cast<HANDLE>(handle));
}

bool SourceFile::Open(const fs::path& path, const FolderEntry* /*entry*/, bool& notRegular, std::string& error) {
    notRegular = false;
    givenPath = path;
    realPath = ResolveLinks(path);
    const DWORD attributes = GetFileAttributesW(realPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = "is a folder";
        return false;
    }
    HANDLE h = CreateFileW(realPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return false;
    }
    handle = h;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        notRegular = true;
        error = "not a regular file";
        return false;
    }
    HandleInfo info;
    if (!InfoOf(h, info)) {
        error = LastErrorText();
        return false;
    }
    identity_ = info.identity;
    size_ = info.size;
    modifiedNs_ = info.modified;
    mode_ = info.attributes;
    links_ = info.links;
    return true;
}

bool SourceFile::ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size, std::string& error) {
    HANDLE h = static_cast<HANDLE>(handle);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
        error = LastErrorText();
        return false;
    }
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!ReadFile(h, data, chunk, &got, nullptr)) {
            error = LastErrorText();
            return false;
        }
        if (got == 0) {
            error = "the file could not be read in full";
            return false;
        }
        data += got;
        size -= got;
    }
    return true;
}

bool SourceFile::EndsAtOpenedSize(std::string& error) {
    HandleInfo info;
    if (!InfoOf(static_cast<HANDLE>(handle), info)) {
        error = LastErrorText();
        return false;
    }
    if (info.size != size_) {
        error = "the file changed while it was read";
        return false;
    }
    return true;
}

bool SourceFile::Unchanged(std::string& why) const {
    HandleInfo now;
    if (!InfoOf(static_cast<HANDLE>(handle), now)) {
        why = LastErrorText();
        return false;
    }
    if (now.size != size_ || now.modified != modifiedNs_) {
        why = "the file was written to while it was being patched";
        return false;
    }
    HANDLE entry = OpenEntry(realPath);
    if (entry == INVALID_HANDLE_VALUE) {
        why = "the file is gone: " + LastErrorText();
        return false;
    }
    HandleInfo named;
    const bool known = InfoOf(entry, named);
    CloseHandle(entry);
    if (!known || !(named.identity == identity_)) {
        why = "another file now bears its name";
        return false;
    }
    return true;
}

BackupResult SourceFile::Backup(std::string& error) {
    fs::path dest(win::LongPath(givenPath));
    dest += L".bak";
    // A name is at most 255 UTF-16 units on every Windows file system; past
    // that the system would only say it found no such file.
    if (givenPath.filename().native().size() + 4 > 255) {
        error = kBackupNameTooLongText;
        return BackupResult::Failed;
    }
    // A dangling link counts too, though Wine lists it nowhere.
    switch (win::StateOfName(dest, error)) {
        case win::NameState::Free: break;
        case win::NameState::File: return BackupResult::Kept;
        case win::NameState::Other:
            error = "something that is not a backup bears its name";
            return BackupResult::Failed;
        case win::NameState::Unknown: return BackupResult::Failed;
    }
    bool linked = false;
    return LinkOrCopy(dest, linked, error);
}

// Sharing modes keep writers off: nothing to hold.
bool SourceFile::HoldOffWriters(std::string& /*error*/) { return true; }

bool SourceFile::KeepUnder(const fs::path& keptName, bool& exists, std::string& error) {
    exists = false;
    const fs::path dest = fs::path(win::LongPath(givenPath)).parent_path() / keptName;
    switch (win::StateOfName(dest, error)) {
        case win::NameState::Free: break;
        case win::NameState::Unknown: return false;
        default:
            exists = true;
            error = "the name is taken";
            return false;
    }
    bool linked = false;
    // MoveFileExW and CreateHardLinkW go through the file system's journal; a
    // copy is flushed before it is named.
    return LinkOrCopy(dest, linked, error) == BackupResult::Made;
}

BackupResult SourceFile::LinkOrCopy(const fs::path& dest, bool& linked, std::string& error) {
    linked = false;
    // The file read becomes the backup under a second name where it can: it
    // must be the one file with that name (checked once linked) and have no
    // other name that could change it later.
    std::error_code ec;
    if (links_ == 1 && fs::equivalent(FolderOf(givenPath), FolderOf(realPath), ec) && !ec) {
        if (CreateHardLinkW(dest.c_str(), realPath.c_str(), nullptr)) {
            HANDLE entry = OpenEntry(dest);
            HandleInfo info;
            const bool same = entry != INVALID_HANDLE_VALUE && InfoOf(entry, info) && info.identity == identity_;
            if (entry != INVALID_HANDLE_VALUE) CloseHandle(entry);
            linked = same;
            if (same) return BackupResult::Made;
            DeleteFileW(dest.c_str());
            error = "another file now bears its name";
            return BackupResult::Failed;
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) {
            error = LastErrorText();
            return BackupResult::Failed;
        }
        // FAT and exFAT have no hard links: a copy instead.
    }

    fs::path temp;
    HANDLE out = CreateTemp(FolderOf(dest), temp);
    if (out == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return BackupResult::Failed;
    }
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    bool ok = true;
    for (std::uint64_t offset = 0; ok && offset < size_;) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
        ok = ReadAt(offset, buffer.data(), chunk, error);
        DWORD written = 0;
        if (ok && (!WriteFile(out, buffer.data(), static_cast<DWORD>(chunk), &written, nullptr) || written != chunk)) {
            error = LastErrorText();
            ok = false;
        }
        offset += chunk;
    }
    FILETIME modified;
    modified.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modifiedNs_) & 0xFFFFFFFFu);
    modified.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(modifiedNs_) >> 32);
    if (ok) SetFileTime(out, nullptr, nullptr, &modified);
    if (ok && !FlushFileBuffers(out)) {
        error = LastErrorText();
        ok = false;
    }
    CloseHandle(out);
    // Without MOVEFILE_REPLACE_EXISTING the move fails when dest exists.
    if (!ok || !MoveFileExW(temp.c_str(), dest.c_str(), MOVEFILE_WRITE_THROUGH)) {
        if (ok) error = LastErrorText();
        DeleteFileW(temp.c_str());
        return BackupResult::Failed;
    }
    SetFileAttributesW(dest.c_str(), mode_ & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    return BackupResult::Made;
}

bool SourceFile::ReadBackup(std::vector<std::uint8_t>& bytes) const {
    fs::path dest(win::LongPath(givenPath));
    dest += L".bak";
    std::string error;
    if (win::StateOfName(dest, error) != win::NameState::File) return false;
    HANDLE h = CreateFileW(dest.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER length{};
    bool ok = GetFileSizeEx(h, &length) && static_cast<std::uint64_t>(length.QuadPart) == size_;
    if (ok) bytes.resize(static_cast<std::size_t>(size_));
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
        DWORD got = 0;
        ok = ReadFile(h, bytes.data() + done, chunk, &got, nullptr) && got != 0;
        done += got;
    }
    CloseHandle(h);
    return ok;
}

ReplaceResult SourceFile::Replace(const std::uint8_t* data, std::size_t size, FileIdentity& newIdentity,
                                  std::string& error) {
    const ReplaceResult staged = Stage(data, size, error);
    if (staged != ReplaceResult::Replaced) return staged;
    return CommitStaged(newIdentity, error);
}

ReplaceResult SourceFile::Stage(const std::uint8_t* data, std::size_t size, std::string& error) {
    staged_.reset();
    // The file must be writable as it stands; a read-only file stays untouched,
    // whoever runs the program.
    const DWORD attributes = GetFileAttributesW(realPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        error = "the file is read-only";
        return ReplaceResult::Failed;
    }
    HANDLE probe = CreateFileW(realPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        error = LastErrorText();
        return why == ERROR_FILE_NOT_FOUND ? ReplaceResult::Changed : ReplaceResult::Failed;
    }
    CloseHandle(probe);

    auto staged = std::make_unique<StagedImage>();
    staged->attributes = attributes;
    fs::path temp;
    staged->file = CreateTemp(FolderOf(realPath), temp);
    if (staged->file == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return ReplaceResult::Failed;
    }
    staged->name = temp;
    staged->known = InfoOf(staged->file, staged->written);
    if (!WriteAll(staged->file, data, size, error)) return ReplaceResult::Failed;
    staged_ = std::move(staged);
    return ReplaceResult::Replaced;
}

bool SourceFile::SyncStaged(std::string& error) {
    for (int part = 0; part < kStagedParts; ++part) {
        if (!SyncStagedPart(part, error)) return false;
    }
    return true;
}

bool SourceFile::SyncStagedPart(int part, std::string& error) {
    if (!staged_) {
        error = "nothing staged";
        return false;
    }
    bool& done = staged_->done[part];
    if (done) return true;
    // Only the new image: the file read stays where it is under both names.
    done = part != 0 || FlushFileBuffers(staged_->file);
    if (!done) error = LastErrorText();
    return done;
}

bool SourceFile::StagedHasName() const { return staged_ != nullptr; }

ReplaceResult SourceFile::CommitStaged(FileIdentity& newIdentity, std::string& error) {
    if (!SyncStaged(error)) {
        staged_.reset();
        return ReplaceResult::Failed;
    }
    const std::unique_ptr<StagedImage> staged = std::move(staged_);
    const BOOL closed = CloseHandle(staged->file);
    staged->file = INVALID_HANDLE_VALUE;
    if (!closed) {
        error = LastErrorText();
        return ReplaceResult::Failed;
    }
    if (staged->attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(staged->name.c_str(),
                           staged->attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    if (!Unchanged(error)) return ReplaceResult::Changed;
    // A file still open here could not be replaced.
    CloseHandle(static_cast<HANDLE>(handle));
    handle = nullptr;
    if (!MoveFileExW(staged->name.c_str(), realPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = LastErrorText();
        return ReplaceResult::Failed;
    }
    staged->name.clear();
    newIdentity = staged->known ? staged->written.identity : FileIdentity{};
    return ReplaceResult::Replaced;
}

bool SourceFile::BackupFolder(FileIdentity& /*folder*/) const { return false; }
bool SourceFile::FlushBackupFolder(std::string& /*error*/) { return true; }
void SourceFile::NoteBackupFolderFlushed() {}

bool SourceFile::BackupUnsynced() const { return false; }

// MoveFileExW with MOVEFILE_WRITE_THROUGH flushes as it goes: nothing to put off.
void DeferFolderFlushes(bool /*on*/) {}
void FlushFolders() {}

// A replaced file is closed at once here (the handle is never put off).
FlushesUnderWay::FlushesUnderWay() {}
FlushesUnderWay::~FlushesUnderWay() {}
LateClosesGoOn::LateClosesGoOn() {}
LateClosesGoOn::~LateClosesGoOn() {}
std::size_t LateClosesWaiting() { return 0; }
void CloseLateNow() {}

bool IdentityOf(const fs::path& path, const FolderEntry* /*entry*/, FileIdentity& identity) {
    HANDLE h = CreateFileW(win::LongPath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    HandleInfo info;
    const bool known = InfoOf(h, info);
    CloseHandle(h);
    if (known) identity = info.identity;
    return known;
}

#else

struct StagedImage {
    TempFile temp;
    bool done[SourceFile::kStagedParts] = {};  // each part's flush succeeded (one flag per thread)
};

namespace {

// The last close of a file replaced without a second name frees its blocks,
// which takes the file system a millisecond or more: where the disk is
// mounted with discard, a trim that the closing thread waits for, inside a
// journal handle that holds up the next commit, so that a group's flushes
// issued meanwhile wait for it too. A thread of its own makes these closes
// while the next files are read, and only while no group's flushes are under
// way (FlushesUnderWay) or the batch waits for all of them (LateClosesGoOn).
// What waits is bounded: a few dozen descriptors, no more than the process's
// limit spares, and only while the file system keeps ample room beside the
// blocks still held, so that a nearly full disk gets its room back at once,
// as if no close were put off.
class LateCloser {
public:
    ~LateCloser() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
        for (const Waiting& w : waiting_) ::close(w.fd);
    }

    void Close(int fd) {
        struct stat st {};
        const std::uint64_t bytes = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failed_ && waiting_.size() < Cap() && RoomBeside(fd, heldBytes_ + bytes, waiting_.size() + 1)) {
                if (!thread_.joinable()) {
                    try {
                        thread_ = std::thread([this] { Run(); });
                    } catch (const std::exception&) {
                        failed_ = true;
                    }
                }
                if (!failed_) {
                    waiting_.push_back(Waiting{fd, bytes});
                    heldBytes_ += bytes;
                    count_.store(waiting_.size(), std::memory_order_relaxed);
                    wake_.notify_one();
                    return;
                }
            }
        }
        ::close(fd);
    }

    // Everything waiting, closed now on the calling thread.
    void CloseAllNow() {
        std::deque<Waiting> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all.swap(waiting_);
            heldBytes_ = 0;
            count_.store(0, std::memory_order_relaxed);
        }
        for (const Waiting& w : all) ::close(w.fd);
    }

    void Flushing(bool begin) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flushing_ += begin ? 1 : -1;
        }
        if (!begin) wake_.notify_one();
    }

    void GoOn(bool begin) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            goingOn_ += begin ? 1 : -1;
        }
        if (begin) wake_.notify_one();
    }

    std::size_t Count() const { return count_.load(std::memory_order_relaxed); }

private:
    struct Waiting {
        int fd;
        std::uint64_t bytes;  // the blocks its close frees
    };
    static constexpr std::size_t kMaxWaiting = 64;
    // Room the file system keeps free beyond what the waiting closes hold:
    // more than a batch stages before they are made (two groups).
    static constexpr std::uint64_t kFreeKept = std::uint64_t{256} << 20;
    static constexpr std::uint64_t kInodesKept = 4096;

    // A sixteenth of the descriptors the process may open, so that the
    // walks and the groups keep theirs.
    static std::size_t Cap() {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxWaiting;
        return std::min<std::size_t>(kMaxWaiting, static_cast<std::size_t>(limit.rlim_cur / 16));
    }

    // Whether the file system of fd keeps its room with held bytes and
    // files still taken. Unknown means no.
    static bool RoomBeside(int fd, std::uint64_t held, std::uint64_t files) {
        struct statvfs vfs {};
        if (::fstatvfs(fd, &vfs) != 0) return false;
        const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
        const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
        if (free < kFreeKept || free - kFreeKept < held) return false;
        // A file system that counts no inodes (f_files 0) has none to run out of.
        return vfs.f_files == 0 || static_cast<std::uint64_t>(vfs.f_favail) >= kInodesKept + files;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || (!waiting_.empty() && (flushing_ == 0 || goingOn_ > 0)); });
            if (waiting_.empty()) return;
            const Waiting w = waiting_.front();
            waiting_.pop_front();
            heldBytes_ -= w.bytes;
            count_.store(waiting_.size(), std::memory_order_relaxed);
            lock.unlock();
            ::close(w.fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Waiting> waiting_;
    std::uint64_t heldBytes_ = 0;
    std::atomic<std::size_t> count_{0};
    int flushing_ = 0;  // groups whose flushes are under way
    int goingOn_ = 0;   // callers waiting for every flush at once (LateClosesGoOn)
    std::thread thread_;
    bool stop_ = false;
    bool failed_ = false;
};

LateCloser& Closer() {
    static LateCloser closer;
    return closer;
}

}  // namespace

void GrowDescriptorTable() {
    // Two groups of staged files, the closes put off and a deep walk.
    std::size_t want = 512;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        want = std::min<std::size_t>(want, static_cast<std::size_t>(limit.rlim_cur));
    if (want < 2) return;
    const int any = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (any < 0) return;
    const int last = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(want - 1));
    if (last >= 0) ::close(last);
    ::close(any);
}

FlushesUnderWay::FlushesUnderWay() { Closer().Flushing(true); }
FlushesUnderWay::~FlushesUnderWay() { Closer().Flushing(false); }
LateClosesGoOn::LateClosesGoOn() { Closer().GoOn(true); }
LateClosesGoOn::~LateClosesGoOn() { Closer().GoOn(false); }
std::size_t LateClosesWaiting() { return Closer().Count(); }
void CloseLateNow() { Closer().CloseAllNow(); }

SourceFile::SourceFile() = default;

SourceFile::~SourceFile() {
    staged_.reset();
    if (backupCopy_ >= 0) ::close(backupCopy_);
    if (fd >= 0) {
        // Only a file left without a name is handed over: one still named
        // (another hard link) may be opened next, and its lease must be gone.
        struct stat st {};
        if (replaced_ && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
#if defined(__linux__) && defined(F_SETLEASE)
            if (leased_) ::fcntl(fd, F_SETLEASE, F_UNLCK);
#endif
            Closer().Close(fd);
        } else {
            ::close(fd);
        }
    }
    if (folderFd >= 0) ::close(folderFd);
    if (givenFolderFd >= 0) ::close(givenFolderFd);
}

bool SourceFile::Open(const fs::path& path, const FolderEntry* entry, bool& notRegular, std::string& error) {
    notRegular = false;
    std::string name;
    if (entry != nullptr) {
        folderFd = ::fcntl(entry->folderFd, F_DUPFD_CLOEXEC, 0);
        name = entry->name.native();
    } else {
        const fs::path parent = path.parent_path();
        folderFd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        name = path.filename().native();
    }
    if (folderFd < 0) {
        error = ErrnoText(errno);
        return false;
    }
    if (name.empty() || name == "." || name == "..") {
        error = "is a folder";
        return false;
    }
    givenFolderFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (givenFolderFd < 0) {
        error = ErrnoText(errno);
        return false;
    }
    givenLeaf = name;
    struct stat st {};
    if (::fstat(givenFolderFd, &st) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    givenFolderId_ = IdentityOfStat(st);
    folderId_ = givenFolderId_;
    // A link is resolved here, once, one step at a time from the folder it is
    // in; from now on only the real file's folder and name are used.
    for (int hops = 0;; ++hops) {
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = ErrnoText(errno);
            return false;
        }
        if (!S_ISLNK(st.st_mode)) break;
        if (hops == 40) {
            error = ErrnoText(ELOOP);
            return false;
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlinkat(folderFd, name.c_str(), &target[0], target.size());
        if (n < 0) {
            error = ErrnoText(errno);
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        const std::size_t slash = target.rfind('/');
        if (slash != std::string::npos) {
            const std::string folder = slash == 0 ? "/" : target.substr(0, slash);
            const int next = ::openat(folderFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) {
                error = ErrnoText(errno);
                return false;
            }
            ::close(folderFd);
            folderFd = next;
            struct stat there {};
            if (::fstat(folderFd, &there) != 0) {
                error = ErrnoText(errno);
                return false;
            }
            folderId_ = IdentityOfStat(there);
            target.erase(0, slash + 1);
        }
        name = target.empty() ? "." : target;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "is a folder";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // Opening a FIFO or a device could block or never end.
        notRegular = true;
        error = "not a regular file";
        return false;
    }
    fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText(errno);
        return false;
    }
    if (::fstat(fd, &st) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        notRegular = true;
        error = "not a regular file";
        return false;
    }
    leaf = name;
    identity_ = IdentityOfStat(st);
    size_ = static_cast<std::uint64_t>(st.st_size);
    modifiedNs_ = ModifiedNs(st);
    owner_ = st.st_uid;
    group_ = st.st_gid;
    mode_ = st.st_mode;
    links_ = static_cast<std::uint64_t>(st.st_nlink);
    settled_ = UnchangedSinceStart(st);
    return true;
}

bool SourceFile::ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t size, std::string& error) {
    return ReadFully(fd, offset, data, size, error);
}

bool ReadFully(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size > (1u << 30) ? (1u << 30) : size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText(errno);
            return false;
        }
        if (n == 0) {
            error = "the file could not be read in full";
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool SourceFile::EndsAtOpenedSize(std::string& error) {
    std::uint8_t probe = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, &probe, 1, static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = ErrnoText(errno);
            return false;
        }
        if (n > 0) {
            // Rewriting a file that grew while it was read would cut off its end.
            error = "the file changed while it was read";
            return false;
        }
        return true;
    }
}

bool SourceFile::Unchanged(std::string& why) const {
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        why = ErrnoText(errno);
        return false;
    }
    if (static_cast<std::uint64_t>(now.st_size) != size_ || ModifiedNs(now) != modifiedNs_) {
        why = "the file was written to while it was being patched";
        return false;
    }
    struct stat named {};
    if (::fstatat(folderFd, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        why = "the file is gone: " + ErrnoText(errno);
        return false;
    }
    if (!(IdentityOfStat(named) == identity_)) {
        why = "another file now bears its name";
        return false;
    }
#if defined(__linux__) && defined(F_GETLEASE)
    // A program that opened the file for writing meanwhile waits for the
    // lease, and would write into the old file once it is replaced.
    if (leased_ && ::fcntl(fd, F_GETLEASE) != F_RDLCK) {
        why = "another program opened the file for writing while it was being patched";
        return false;
    }
#endif
    return true;
}

// The very file that was read (its descriptor, not its name) gets the
// backup's name as a second one. linkat never replaces an entry.
SourceFile::LinkResult SourceFile::LinkAsBackup(const std::string& dest, std::string& error) {
    if (links_ != 1 || !(folderId_ == givenFolderId_) || HardLinksIn(givenFolderId_) == Support::No)
        return LinkResult::Unsupported;
    // Its bytes must be on the disk before the second name is: SyncStaged
    // waits for them, before any rename, unless they were there before this
    // run. Here their writeback only starts.
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    if (!settled_) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    int err = 0;
    if (::linkat(fd, "", givenFolderFd, dest.c_str(), AT_EMPTY_PATH) != 0) {
        err = errno;
        if (err == EPERM || err == ENOENT || err == EINVAL) {
            // AT_EMPTY_PATH needs a privilege the /proc path does not.
            const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
            err = ::linkat(AT_FDCWD, procPath.c_str(), givenFolderFd, dest.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        }
    }
    if (err == 0) {
        NoteHardLinks(givenFolderId_, true);
        return LinkResult::Linked;
    }
    if (err == EEXIST) {
        error = ErrnoText(err);
        return LinkResult::Refused;
    }
    // FAT and exFAT (EPERM through FUSE): the rest of the folder's files are
    // copied without asking again.
    if (err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK || err == ENOSYS)
        NoteHardLinks(givenFolderId_, false);
    return LinkResult::Unsupported;
}

bool SourceFile::ReadBackup(std::vector<std::uint8_t>& bytes) const {
    const std::string name = givenLeaf + ".bak";
    const int backup = ::openat(givenFolderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (backup < 0) return false;
    struct stat st {};
    bool ok = ::fstat(backup, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size_;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(size_));
        std::string error;
        ok = ReadFully(backup, 0, bytes.data(), bytes.size(), error);
    }
    ::close(backup);
    return ok;
}

SourceFile::EarlierBackup SourceFile::CheckEarlierBackup(const std::string& dest, std::string& error) {
    const int bak = ::openat(givenFolderFd, dest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (bak < 0) return EarlierBackup::Kept;  // it stands, whatever it is: it stays
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{bak};
    struct stat st {};
    if (::fstat(bak, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > size_)
        return EarlierBackup::Kept;
    // Only a piece of this very file, as an interrupted copy leaves it, is
    // made again; any other file there is an earlier backup.
    IncompleteCopyCheck check;
    std::vector<std::uint8_t> a(std::size_t{1} << 20), b(a.size());
    for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(st.st_size);) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(a.size(), st.st_size - at));
        std::string why;
        if (!ReadFully(bak, at, a.data(), n, why) || !ReadFully(fd, at, b.data(), n, why)) return EarlierBackup::Kept;
        check.Feed(a.data(), b.data(), n);
        at += n;
    }
    if (!check.Incomplete(static_cast<std::uint64_t>(st.st_size), size_)) return EarlierBackup::Kept;
    // A run still writing it holds its lock.
    if (::flock(bak, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? kBackupBeingWrittenText : ErrnoText(errno);
        return EarlierBackup::Failed;
    }
    struct stat named {};
    if (::fstatat(givenFolderFd, dest.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
        error = "another file now bears the backup's name";
        return EarlierBackup::Failed;
    }
    if (::unlinkat(givenFolderFd, dest.c_str(), 0) != 0) {
        error = ErrnoText(errno);
        return EarlierBackup::Failed;
    }
    notice_ = kBackupRemadeText;
    return EarlierBackup::Remake;
}

void SourceFile::RemoveOwnCopy(int copy, const std::string& dest) {
    struct stat mine {}, named {};
    if (::fstat(copy, &mine) == 0 && ::fstatat(givenFolderFd, dest.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        ::unlinkat(givenFolderFd, dest.c_str(), 0);
}

bool SourceFile::CopyUnderFinalName(const std::string& dest, std::string& error) {
    // O_EXCL: created here or not at all, so nothing is ever replaced. The
    // lock tells a later run that this copy is still being written.
    const int out = ::openat(givenFolderFd, dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        error = errno == ENAMETOOLONG ? kBackupNameTooLongText : ErrnoText(errno);
        return false;
    }
    ::flock(out, LOCK_EX | LOCK_NB);
    bool ok = true;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t offset = 0; ok && offset < size_;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
        ok = ReadFully(fd, offset, buffer.data(), n, error) && WriteAll(out, buffer.data(), n, error);
        offset += n;
    }
    if (ok) ok = TakeOwnerAndModeOf(out, owner_, group_, mode_, error);
    if (ok) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(modifiedNs_ / 1000000000);
        times[1].tv_nsec = static_cast<long>(modifiedNs_ % 1000000000);
        if (::futimens(out, times) != 0) { /* the copy matters more than its time */ }
    }
    if (!ok) {
        // Ours, and not whole: it goes, while still locked.
        RemoveOwnCopy(out, dest);
        ::close(out);
        return false;
    }
    // Its data and name reach the disk before the file it keeps is replaced:
    // SyncStaged flushes it (with the new images of a group, so that a card
    // is waited for once per group), FlushBackupFolder or CommitStaged its
    // folder. It stays open and locked until then.
    backupCopy_ = out;
    return true;
}

BackupResult SourceFile::Backup(std::string& error) {
    const std::string dest = givenLeaf + ".bak";
    struct stat existing {};
    if (::fstatat(givenFolderFd, dest.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only a regular file is an earlier backup; anything else under the
        // name means no backup, so the file must not be rewritten.
        if (!S_ISREG(existing.st_mode)) {
            error = KindOf(existing.st_mode) + " bears the backup's name";
            return BackupResult::Failed;
        }
        switch (CheckEarlierBackup(dest, error)) {
            case EarlierBackup::Kept: return BackupResult::Kept;
            case EarlierBackup::Failed: return BackupResult::Failed;
            case EarlierBackup::Remake: break;
        }
    } else if (errno != ENOENT) {
        error = errno == ENAMETOOLONG ? kBackupNameTooLongText : ErrnoText(errno);
        return BackupResult::Failed;
    }
    bool linked = false;
    const BackupResult made = LinkOrCopy(dest, linked, error);
    if (linked) backupLinked_ = true;
    return made;
}

bool SourceFile::KeepUnder(const fs::path& keptName, bool& exists, std::string& error) {
    exists = false;
    const std::string& dest = keptName.native();
    struct stat existing {};
    if (::fstatat(givenFolderFd, dest.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        exists = true;
        error = ErrnoText(EEXIST);
        return false;
    }
    if (errno != ENOENT) {
        error = ErrnoText(errno);
        return false;
    }
    bool linked = false;
    if (LinkOrCopy(dest, linked, error) != BackupResult::Made) return false;
    // A copy made under its final name (no hard links there) is still open:
    // its data and its name are flushed here, and it is no backup to flush
    // again before a replace.
    if (backupCopy_ >= 0) {
        const int copy = backupCopy_;
        backupCopy_ = -1;
        backupCopied_ = false;
        const bool ok = (::fsync(copy) == 0 || errno == EINVAL) && ::fsync(givenFolderFd) == 0;
        if (!ok) {
            error = ErrnoText(errno);
            RemoveOwnCopy(copy, dest);
        }
        ::close(copy);
        return ok;
    }
    // A copy published from aside is flushed with its folder as it is; a
    // second name of the file itself needs the file's data and the folder
    // flushed here.
    if (linked && ((::fdatasync(fd) != 0 && errno != EINVAL) || ::fsync(givenFolderFd) != 0)) {
        error = ErrnoText(errno);
        return false;
    }
    return true;
}

BackupResult SourceFile::LinkOrCopy(const std::string& dest, bool& linked, std::string& error) {
    linked = false;
    switch (LinkAsBackup(dest, error)) {
        case LinkResult::Linked:
            linked = true;
            return BackupResult::Made;
        case LinkResult::Refused: return BackupResult::Failed;
        case LinkResult::Unsupported: break;  // a copy instead
    }

    // Without hard links there is no way to publish a finished copy without
    // the risk of replacing something: it is made under its final name.
    // Elsewhere it is written aside and linked under the name when whole.
    if (HardLinksIn(givenFolderId_) == Support::No) {
        if (!CopyUnderFinalName(dest, error)) return BackupResult::Failed;
        backupCopied_ = true;
        return BackupResult::Made;
    }

    TempFile temp;
    if (!temp.Open(givenFolderFd, givenFolderId_, error)) return BackupResult::Failed;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText(errno);
            return BackupResult::Failed;
        }
        if (n == 0) break;
        if (!WriteAll(temp.fd, buffer.data(), static_cast<std::size_t>(n), error)) return BackupResult::Failed;
        offset += n;
    }
    if (!temp.TakeOwnerAndMode(owner_, group_, mode_, error)) return BackupResult::Failed;
    // The backup keeps the original's modification time; the access time is
    // left to the system.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modifiedNs_ / 1000000000);
    times[1].tv_nsec = static_cast<long>(modifiedNs_ % 1000000000);
    if (::futimens(temp.fd, times) != 0) { /* the copy matters more than its time */ }
    if (!temp.Sync(error)) return BackupResult::Failed;
    bool changed = false;
    const auto noCheck = [](std::string&) { return true; };
    if (temp.Publish(dest, false, noCheck, changed, error)) return BackupResult::Made;
    // A folder found without hard links only now: its next files are copied
    // under their final names.
    if (temp.linkError == EPERM || temp.linkError == EOPNOTSUPP || temp.linkError == EXDEV)
        NoteHardLinks(givenFolderId_, false);
    return BackupResult::Failed;
}

ReplaceResult SourceFile::Replace(const std::uint8_t* data, std::size_t size, FileIdentity& newIdentity,
                                  std::string& error) {
    const ReplaceResult staged = Stage(data, size, error);
    if (staged != ReplaceResult::Replaced) return staged;
    return CommitStaged(newIdentity, error);
}

bool SourceFile::HoldOffWriters(std::string& error) {
    // The file must be writable as it stands: the rename would otherwise
    // replace a read-only file that the folder's permissions leave open. This
    // open for writing comes first: after the lease it would break it.
    if (!probed_) {
        probed_ = true;
        const int probe = ::openat(folderFd, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        probeErrno_ = probe < 0 ? errno : 0;
        if (probe >= 0) ::close(probe);
    }
    if (probeErrno_ != 0 || leased_) return true;  // Stage says what is wrong
#if defined(__linux__) && defined(F_SETLEASE)
    // The holder of a lease gets a signal when another program wants to write
    // (SIGIO by default, which would end the process): one that is ignored
    // unless handled, and from the moment the lease is granted to nobody at
    // all. Unchanged asks whether the lease still stands instead.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        if (::fcntl(fd, F_SETOWN, 0) == 0) {
            leased_ = true;
        } else {
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        }
    } else if (errno == EAGAIN) {
        error = kInUseText;
        return false;
    }
    // EACCES (another user's file, without CAP_LEASE), EINVAL (a file system
    // without leases): on as before, with the checks of Unchanged alone.
#endif
    return true;
}

ReplaceResult SourceFile::Stage(const std::uint8_t* data, std::size_t size, std::string& error) {
    staged_.reset();
    if (!probed_ && !HoldOffWriters(error)) return ReplaceResult::Failed;
    if (probeErrno_ != 0) {
        if (probeErrno_ == ELOOP || probeErrno_ == ENOENT) {
            error = probeErrno_ == ELOOP ? "another file now bears its name" : "the file is gone";
            return ReplaceResult::Changed;
        }
        error = ErrnoText(probeErrno_);
        return ReplaceResult::Failed;
    }

    auto staged = std::make_unique<StagedImage>();
    TempFile& temp = staged->temp;
    if (!temp.Open(folderFd, folderId_, error)) return ReplaceResult::Failed;
    if (!temp.TakeOwnerAndMode(owner_, group_, mode_, error)) return ReplaceResult::Failed;
    if (!WriteAll(temp.fd, data, size, error)) return ReplaceResult::Failed;
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    // The disk starts on it now; SyncStaged only waits. Where this is refused
    // the flush there does all the work.
    ::sync_file_range(temp.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    staged_ = std::move(staged);
    return ReplaceResult::Replaced;
}

bool SourceFile::SyncStaged(std::string& error) {
    if (!staged_) {
        error = "nothing staged";
        return false;
    }
    for (int part = 0; part < kStagedParts; ++part) {
        if (!SyncStagedPart(part, error)) return false;
    }
    return true;
}

bool SourceFile::SyncStagedPart(int part, std::string& error) {
    if (!staged_) {
        error = "nothing staged";
        return false;
    }
    bool& done = staged_->done[part];
    if (done) return true;
    if (part == 0) {
        done = staged_->temp.Sync(error);
    } else if (backupUnsynced_) {
        // Its copy is gone: the file is not to be replaced.
        error = "the backup could not be written to the disk";
    } else if (backupCopy_ >= 0) {
        // A backup copied under its final name: without it whole on the disk
        // the file must not be replaced.
        done = ::fsync(backupCopy_) == 0 || errno == EINVAL;
        if (!done) {
            error = ErrnoText(errno);
            backupUnsynced_ = true;
            // Not known to be on the disk: no backup, and the file stays as
            // it is. The copy is ours and still locked; it goes.
            RemoveOwnCopy(backupCopy_, givenLeaf + ".bak");
        }
        ::close(backupCopy_);
        backupCopy_ = -1;
    } else if (!backupLinked_ || settled_) {
        // No second name, or bytes on the disk before this run: nothing to wait for.
        done = true;
    } else {
        // The file kept as the backup under a second name: its bytes reach
        // the disk before the renames that could make that name last.
        done = ::fdatasync(fd) == 0 || errno == EINVAL;
        if (!done) error = ErrnoText(errno);
    }
    return done;
}

bool SourceFile::StagedHasName() const { return staged_ && !staged_->temp.name.empty(); }

ReplaceResult SourceFile::CommitStaged(FileIdentity& newIdentity, std::string& error) {
    if (!SyncStaged(error)) {
        staged_.reset();
        return ReplaceResult::Failed;
    }
    if (backupCopied_ && !backupFolderFlushed_) {
        ::fsync(givenFolderFd);
        backupFolderFlushed_ = true;
    }
    const std::unique_ptr<StagedImage> staged = std::move(staged_);
    TempFile& temp = staged->temp;
    struct stat written {};
    if (::fstat(temp.fd, &written) != 0) {
        error = ErrnoText(errno);
        return ReplaceResult::Failed;
    }
    bool changed = false;
    const auto check = [this](std::string& why) { return Unchanged(why); };
    if (!temp.Publish(leaf, true, check, changed, error))
        return changed ? ReplaceResult::Changed : ReplaceResult::Failed;
    replaced_ = true;
    newIdentity = IdentityOfStat(written);
    return ReplaceResult::Replaced;
}

bool SourceFile::BackupFolder(FileIdentity& folder) const {
    // A second name shares its folder's flush with the rename where the new
    // image bears a name from the start (see PatchGroup::SyncAll); a copy
    // under its final name is flushed before any rename all the same.
    if (!(backupLinked_ && !StagedHasName()) && !backupCopied_) return false;
    struct stat st {};
    // Unknown: flushed apart, as if it were another folder.
    folder = ::fstat(givenFolderFd, &st) == 0 ? IdentityOfStat(st) : FileIdentity{0, static_cast<std::uint64_t>(givenFolderFd)};
    return true;
}

bool SourceFile::FlushBackupFolder(std::string& error) {
    if (::fsync(givenFolderFd) == 0 || errno == EINVAL) return true;
    error = ErrnoText(errno);
    return false;
}

void SourceFile::NoteBackupFolderFlushed() {
    if (backupCopied_) backupFolderFlushed_ = true;
}

bool SourceFile::BackupUnsynced() const { return backupUnsynced_; }

void DeferFolderFlushes(bool on) {
    if (!on) FlushFolders();
    Deferred().on = on;
}

void FlushFolders() {
    DeferredFolder& d = Deferred();
    if (d.fd >= 0) {
        ::fsync(d.fd);
        ::close(d.fd);
        d.fd = -1;
    }
    d.replaces = 0;
}

bool IdentityOf(const fs::path& path, const FolderEntry* entry, FileIdentity& identity) {
    struct stat st {};
    const int rc = entry != nullptr ? ::fstatat(entry->folderFd, entry->name.c_str(), &st, 0)
                                    : ::stat(path.c_str(), &st);
    if (rc != 0) return false;
    identity = IdentityOfStat(st);
    return true;
}

#endif

}  // namespace joyvert
