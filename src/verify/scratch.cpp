#include "verify/scratch.h"

#include <cstdint>
#include <random>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace joyvert::verify {
namespace {

constexpr char kPrefix[] = "joyvert-run-";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
constexpr std::size_t kHexDigits = 16;
constexpr char kLockName[] = "lock";

std::string RandomHex() {
    std::random_device random;
    const std::uint64_t value = (std::uint64_t{random()} << 32) ^ random();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(kHexDigits, '0');
    for (std::size_t i = 0; i < kHexDigits; ++i) hex[i] = kDigits[(value >> (4 * (kHexDigits - 1 - i))) & 0xF];
    return hex;
}

// "joyvert-run-" and sixteen lowercase hex digits, nothing else.
bool OurName(const std::string& name) {
    if (name.size() != kPrefixLength + kHexDigits || name.compare(0, kPrefixLength, kPrefix) != 0) return false;
    for (std::size_t i = kPrefixLength; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string Utf8(const fs::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path Base(const fs::path& base, std::string& error) {
    if (!base.empty()) return base;
    std::error_code ec;
    const fs::path found = fs::temp_directory_path(ec);
    if (ec) error = "no temporary folder: " + ec.message();
    return ec ? fs::path() : found;
}

#ifdef _WIN32

// Windows: the lock is the lock file itself, held open with no sharing; a
// killed process's handles close with it.
HANDLE OpenLock(const fs::path& file, DWORD creation) {
    return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, creation,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

#endif

}  // namespace

std::unique_ptr<ScratchFolder> ScratchFolder::Make(std::string& error) { return MakeIn(fs::path(), error); }

std::unique_ptr<ScratchFolder> ScratchFolder::MakeIn(const fs::path& where, std::string& error) {
    const fs::path base = Base(where, error);
    if (base.empty()) return nullptr;
    std::unique_ptr<ScratchFolder> folder(new ScratchFolder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string hex = RandomHex();
        const fs::path dir = base / (kPrefix + hex);
#ifdef _WIN32
        // The lock is made and held in one step: no moment where the folder
        // has a lock file that is free.
        if (!CreateDirectoryW(dir.c_str(), nullptr)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
            break;
        }
        HANDLE lock = OpenLock(dir / kLockName, CREATE_NEW);
        if (lock == INVALID_HANDLE_VALUE) {
            std::error_code ec;
            fs::remove_all(dir, ec);
            break;
        }
        folder->lock_ = lock;
        folder->path_ = dir;
        return folder;
#else
        // Made under another name and renamed once its lock is held, so that
        // a run looking for leftovers never finds this folder with its lock
        // free.
        const fs::path staging = base / ("joyvert-new-" + hex);
        if (mkdir(staging.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        const int lock = open((staging / kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat taken;
        const bool held = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
        const bool nameTaken = held && lstat(dir.c_str(), &taken) == 0;
        if (!held || nameTaken || rename(staging.c_str(), dir.c_str()) != 0) {
            if (lock >= 0) close(lock);
            std::error_code ec;
            fs::remove_all(staging, ec);
            if (nameTaken) continue;
            break;
        }
        folder->lock_ = lock;
        folder->path_ = dir;
        return folder;
#endif
    }
    error = "could not make a temporary folder in " + Utf8(base);
    return nullptr;
}

ScratchFolder::~ScratchFolder() {
    if (path_.empty()) return;  // never made
    std::error_code ec;
#ifdef _WIN32
    // Windows removes no file that is open: the lock goes first.
    CloseHandle(static_cast<HANDLE>(lock_));
    fs::remove_all(path_, ec);
#else
    // The lock is held until the folder is gone: no other run removes it meanwhile.
    fs::remove_all(path_, ec);
    close(lock_);
#endif
}

std::size_t RemoveLeftoverFolders(const fs::path& where) {
    std::string ignored;
    const fs::path base = Base(where, ignored);
    if (base.empty()) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path dir = it->path();
        if (!OurName(Utf8(dir.filename()))) continue;
        std::error_code statError;
        const fs::file_status status = fs::symlink_status(dir, statError);
        if (statError || status.type() != fs::file_type::directory) continue;  // a link is never followed
#ifdef _WIN32
        HANDLE lock = OpenLock(dir / kLockName, OPEN_EXISTING);
        if (lock == INVALID_HANDLE_VALUE) continue;  // in use, or no lock of ours
        CloseHandle(lock);
        std::error_code removeError;
        if (fs::remove_all(dir, removeError) > 0 && !removeError) ++removed;
#else
        struct stat info;
        if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
        const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        const int lock = openat(folder, kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        if (lock < 0) continue;  // no lock: not known to be a leftover
        struct stat lockInfo;
        if (fstat(lock, &lockInfo) == 0 && S_ISREG(lockInfo.st_mode) && flock(lock, LOCK_EX | LOCK_NB) == 0) {
            // Its run is gone: nothing holds the lock. Removed while this
            // run holds it, so that two later runs do not both go at it.
            std::error_code removeError;
            if (fs::remove_all(dir, removeError) > 0 && !removeError) ++removed;
        }
        close(lock);
#endif
    }
    return removed;
}

}  // namespace joyvert::verify
