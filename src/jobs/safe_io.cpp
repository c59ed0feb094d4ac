/*
 * Puts new content under a file name by first writing a temporary file in the same folder,
 * flushing it, and only then moving it to its final name, so a failed write leaves the existing
 * file alone. Replacing works on the target of a link and needs a file that exists and can be
 * opened for writing; copying refuses a destination that already exists. Both halves, Windows and
 * POSIX, take their temporary names from one generator, and a collision there is met by creating
 * the file exclusively. On POSIX a single object owns the descriptor and any temporary name until
 * publication. Failures come back as false with the system's message in error.
 */
#include "jobs/safe_io.h"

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
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace joyvert {

namespace {

// Short on purpose: the folder may already hold names of the maximum length.
fs::path TempNameIn(const fs::path& dir) {
    // Both statics are shared by every thread: the atomic counter gives each call its own value,
    // and the seed, made once per process, keeps two running processes from walking through the
    // same names.
    static std::atomic<unsigned> counter{0};
    static const std::uint64_t seed = [] {
        std::random_device rd;
        // The clock is mixed in because random_device is allowed to be deterministic on some
        // platforms.
        return (std::uint64_t{rd()} << 32) ^ rd() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    // The multiplier is odd, so different counter values give different 64-bit values. Only ten
    // base-36 digits of them reach the name, so uniqueness is likely, not certain, and callers
    // must still create the file exclusively.
    std::uint64_t v = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    v ^= v >> 29;
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = ".joyvert-";
    // Lowest digit comes first: v = 75 gives '3' (75 % 36), then '2' (75 / 36), then eight zeros.
    // The whole name is always 23 characters.
    for (int i = 0; i < 10; ++i) {
        name.push_back(kDigits[v % 36]);
        v /= 36;
    }
    name += ".tmp";
    return dir / name;
}

// A bare name such as "game.bin" has an empty parent, which cannot be opened as a folder, so "."
// stands in for it. The temporary file must share the target's folder for the final rename to stay
// within one file system.
fs::path FolderOf(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// The file a path names once links are followed; the path itself otherwise.
fs::path ResolveLinks(const fs::path& path) {
    std::error_code ec;
    // Without this step the rename would replace the link itself and leave the file behind it
    // unchanged. A dangling link makes canonical fail and is returned as it is.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        fs::path real = fs::canonical(path, ec);
        if (!ec) return real;
    }
    return path;
}

#ifdef _WIN32

std::string LastErrorText() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

// Takes over h and closes it on every path, so callers must not use it again. The first failure
// decides the error text; a failing close is reported only if everything before it worked.
bool WriteAllAndClose(HANDLE h, const std::uint8_t* data, std::size_t size, std::string& error) {
    bool ok = true;
    while (ok && size > 0) {
        // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes at least three calls.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) {
            ok = false;
        } else {
            data += written;
            size -= written;
        }
    }
    if (ok && !FlushFileBuffers(h)) ok = false;
    if (!ok) error = LastErrorText();
    if (!CloseHandle(h) && ok) {
        error = LastErrorText();
        ok = false;
    }
    return ok;
}

// CREATE_NEW makes the existence check and the creation one step. Only a taken name is worth
// another try; any other error is returned at once, with GetLastError still set for the caller.
HANDLE CreateTemp(const fs::path& dir, fs::path& name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = TempNameIn(dir);
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

#else  // POSIX

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// A write may take fewer bytes than asked, so the loop moves on by what was really written; a call
// interrupted by a signal is simply repeated.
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

// A rename or link survives a power loss only once the folder itself is flushed. Errors are
// ignored because the file already has its final name by then.
void SyncFolder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A file being written in a folder. Where the system allows, it has no name
// until it is complete, so a crash during the write leaves nothing behind.
struct TempFile {
    // Owned by this object; -1 means nothing to close.
    int fd = -1;
    fs::path dir;
    fs::path name;  // empty while the file is anonymous

    // A name still set here means the file was not published, so every early return in the callers
    // removes its temporary file without cleanup code of its own.
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!name.empty()) ::unlink(name.c_str());
    }

    bool Open(const fs::path& folder, std::string& error) {
        dir = folder;
#ifdef O_TMPFILE
        // Not every file system supports O_TMPFILE; any failure falls through to the named file
        // below. Mode 0600 keeps the content private until the caller sets the final mode.
        fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) return true;
#endif
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path candidate = TempNameIn(dir);
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                name = candidate;
                return true;
            }
            if (errno != EEXIST) break;
        }
        error = ErrnoText(errno);
        return false;
    }

    bool Sync(std::string& error) {
        // EINVAL means this kind of file cannot be synced at all, which is not a lost write.
        if (::fsync(fd) != 0 && errno != EINVAL) {
            error = ErrnoText(errno);
            return false;
        }
        return true;
    }

    // Gives the anonymous file the name dest, failing if dest exists.
    bool LinkAnonymous(const fs::path& dest, int& err) {
        // The empty-path form can need a privilege that ordinary users lack; the /proc path
        // reaches the same open file without it.
        if (::linkat(fd, "", AT_FDCWD, dest.c_str(), AT_EMPTY_PATH) == 0) return true;
        const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        err = errno;
        return false;
    }

    // Makes the finished file appear under dest. With replace, an existing
    // dest is swapped out atomically; without, an existing entry makes it fail.
    bool Publish(const fs::path& dest, bool replace, std::string& error) {
        if (name.empty()) {
            // linkat cannot overwrite, which suits this case exactly: an anonymous file goes
            // straight to dest, and EEXIST is final. Other errors fall through to the named route.
            if (!replace) {
                int err = 0;
                if (LinkAnonymous(dest, err)) return Finish(error);
                if (err == EEXIST) {
                    error = ErrnoText(err);
                    return false;
                }
            }
            // Give it a temporary name first, then rename over dest.
            for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
                fs::path candidate = TempNameIn(dir);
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
        if (replace) {
            if (::rename(name.c_str(), dest.c_str()) != 0) {
                error = ErrnoText(errno);
                return false;
            }
        } else if (!RenameNoReplace(dest, error)) {
            return false;
        }
        // The temporary name is gone now; left set, the destructor would try to unlink it.
        name.clear();
        return Finish(error);
    }

    bool RenameNoReplace(const fs::path& dest, std::string& error) {
        // link fails with EEXIST if dest is there, so check and naming are one step, which a plain
        // rename would not give.
        if (::link(name.c_str(), dest.c_str()) == 0) {
            ::unlink(name.c_str());
            return true;
        }
        int err = errno;
#if defined(__linux__) && defined(SYS_renameat2)
        if (err != EEXIST) {
            // Folders on FAT cards have no hard links but can rename without replacing.
            constexpr unsigned kRenameNoReplace = 1;
            if (::syscall(SYS_renameat2, AT_FDCWD, name.c_str(), AT_FDCWD, dest.c_str(), kRenameNoReplace) == 0)
                return true;
            err = errno;
        }
#endif
        error = ErrnoText(err);
        return false;
    }

    bool Finish(std::string& error) {
        SyncFolder(dir);
        const int fdToClose = fd;
        // Cleared before the close so that the destructor cannot close the same number twice, even
        // when close reports an error.
        fd = -1;
        if (::close(fdToClose) != 0 && errno != EINTR) {
            error = ErrnoText(errno);
            return false;
        }
        return true;
    }
};

#endif

}  // namespace

#ifdef _WIN32

bool ReplaceFileContents(const fs::path& target, const std::uint8_t* data, std::size_t size, std::string& error) {
    const fs::path real = ResolveLinks(target);
    // The file must be writable as it stands; a read-only file stays untouched,
    // whoever runs the program.
    const DWORD attributes = GetFileAttributesW(real.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        error = "the file is read-only";
        return false;
    }
    // Opening with OPEN_EXISTING tests write access without truncating, and also fails for a
    // missing file. Full sharing lets the probe succeed beside other programs that share the file
    // for writing.
    HANDLE probe = CreateFileW(real.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return false;
    }
    CloseHandle(probe);

    fs::path temp;
    HANDLE h = CreateTemp(FolderOf(real), temp);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return false;
    }
    if (!WriteAllAndClose(h, data, size, error)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    // The moved file brings its own attributes along, so the old file's hidden, system, archive
    // and indexing flags are copied before the move.
    if (attributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(temp.c_str(), attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    if (!MoveFileExW(temp.c_str(), real.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = LastErrorText();
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

bool CopyToNewFile(const fs::path& source, const fs::path& dest, std::string& error) {
    fs::path temp = TempNameIn(FolderOf(dest));
    if (!CopyFileW(source.c_str(), temp.c_str(), TRUE)) {
        error = LastErrorText();
        DeleteFileW(temp.c_str());
        return false;
    }
    // FlushFileBuffers needs a handle with write access, so the finished copy is opened again just
    // to push it to disk before it gets its final name.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Without MOVEFILE_REPLACE_EXISTING the move fails when dest exists.
    if (!flushed || !MoveFileExW(temp.c_str(), dest.c_str(), MOVEFILE_WRITE_THROUGH)) {
        error = LastErrorText();
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

#else

bool ReplaceFileContents(const fs::path& target, const std::uint8_t* data, std::size_t size, std::string& error) {
    const fs::path real = ResolveLinks(target);
    // The file must be writable as it stands: the rename below would otherwise
    // replace a read-only file that the folder's permissions leave open.
    const int probe = ::open(real.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The probe opens without O_TRUNC, so the old content is untouched, and O_NONBLOCK keeps a
    // FIFO from hanging the open.
    if (probe < 0) {
        error = ErrnoText(errno);
        return false;
    }
    struct stat st {};
    const bool haveStat = ::fstat(probe, &st) == 0;
    ::close(probe);
    if (!haveStat) {
        error = ErrnoText(errno);
        return false;
    }

    TempFile temp;
    if (!temp.Open(FolderOf(real), error)) return false;
    // Run as root, the new file would otherwise belong to root. Ownership is set before the mode
    // because changing the owner can clear the set-id bits.
    if (::geteuid() == 0 && st.st_uid != 0) {
        if (::fchown(temp.fd, st.st_uid, st.st_gid) != 0) { /* keep going: content matters more than owner */ }
    }
    if (::fchmod(temp.fd, st.st_mode & 07777) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    if (!WriteAll(temp.fd, data, size, error)) return false;
    // Flushing before publishing keeps a crash from leaving the final name on incomplete data.
    if (!temp.Sync(error)) return false;
    return temp.Publish(real, true, error);
}

bool CopyToNewFile(const fs::path& source, const fs::path& dest, std::string& error) {
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        error = ErrnoText(errno);
        return false;
    }
    struct InCloser {
        int fd;
        ~InCloser() { ::close(fd); }
    } closer{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        error = ErrnoText(errno);
        return false;
    }

    TempFile temp;
    if (!temp.Open(FolderOf(dest), error)) return false;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText(errno);
            return false;
        }
        if (n == 0) break;
        if (!WriteAll(temp.fd, buffer.data(), static_cast<std::size_t>(n), error)) return false;
    }
    // Only the permission bits are carried over, so a source with mode 04755 gives a copy with
    // 0755.
    if (::fchmod(temp.fd, st.st_mode & 0777) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    if (!temp.Sync(error)) return false;
    return temp.Publish(dest, false, error);
}

#endif

}  // namespace joyvert
