#include "jobs/fs/card.h"

#include <cerrno>
#include <cwctype>
#include <map>
#include <mutex>

#include "jobs/text/sys_error.h"
#include "jobs/text/text.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace joyvert {

namespace {

struct FolderSupport {
    Support links = Support::Unknown;
    Support nameless = Support::Unknown;
};

// A few bytes per folder met; the groups' background thread never asks.
struct SupportTable {
    std::mutex mutex;
    std::map<FileIdentity, FolderSupport> folders;
};

SupportTable& Table() {
    static SupportTable table;
    return table;
}

template <typename Field>
Support Get(const FileIdentity& folder, Field field) {
    SupportTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.folders.find(folder);
    return it == t.folders.end() ? Support::Unknown : it->second.*field;
}

template <typename Field>
void Set(const FileIdentity& folder, Field field, bool supported) {
    SupportTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.folders[folder].*field = supported ? Support::Yes : Support::No;
}

}  // namespace

Support HardLinksIn(const FileIdentity& folder) { return Get(folder, &FolderSupport::links); }
void NoteHardLinks(const FileIdentity& folder, bool supported) { Set(folder, &FolderSupport::links, supported); }
Support NamelessFilesIn(const FileIdentity& folder) { return Get(folder, &FolderSupport::nameless); }
void NoteNamelessFiles(const FileIdentity& folder, bool supported) {
    Set(folder, &FolderSupport::nameless, supported);
}

void IncompleteCopyCheck::Feed(const std::uint8_t* bak, const std::uint8_t* file, std::size_t n) {
    for (std::size_t i = 0; i < n && !broken_; ++i) {
        if (!zeros_ && bak[i] == file[i]) {
            head_ = true;
            continue;
        }
        zeros_ = true;
        if (bak[i] != 0) broken_ = true;
    }
}

bool IncompleteCopyCheck::Incomplete(std::uint64_t bakSize, std::uint64_t fileSize) const {
    if (broken_ || bakSize > fileSize) return false;
    // Empty: created and never written to. Zeros alone, of any length, could
    // be anything; a copy cut short begins with the file's own bytes. The
    // whole file, byte for byte, is a backup made in full.
    if (bakSize == 0) return true;
    return head_ && (bakSize < fileSize || zeros_);
}

bool IsIncompleteCopy(const std::uint8_t* bak, std::size_t bakSize, const std::uint8_t* file, std::size_t fileSize) {
    if (bakSize > fileSize) return false;
    IncompleteCopyCheck check;
    check.Feed(bak, file, bakSize);
    return check.Incomplete(bakSize, fileSize);
}

std::wstring FoldedName(const std::filesystem::path& name) {
#ifdef _WIN32
    std::wstring text = name.native();
#else
    std::wstring text = Utf8ToWide(name.native());
#endif
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
    return text;
}

bool IsOwnTempName(const std::string& name) {
    static const char kHead[] = ".joyvert-";
    static const char kTail[] = ".tmp";
    constexpr std::size_t head = sizeof kHead - 1, tail = sizeof kTail - 1, digits = 10;
    if (name.size() != head + digits + tail || name.compare(0, head, kHead) != 0 ||
        name.compare(head + digits, tail, kTail) != 0)
        return false;
    for (std::size_t i = head; i < head + digits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

#ifndef _WIN32

bool RemoveLeftover(int folder, const char* name) {
    if (!IsOwnTempName(name)) return false;
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {}, named {};
    // A run writing it holds the lock; where locks cannot be taken at all,
    // whose file it is cannot be told, and it stays.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
        // Removed while locked: a run that creates a file of this name checks,
        // once it holds the lock, that the name still leads to its file.
        removed = ::unlinkat(folder, name, 0) == 0;
    }
    ::close(fd);
    return removed;
}

#else

bool RemoveLeftover(const std::filesystem::path& file) {
    // A run writing a temporary file holds it open without sharing: the
    // system refuses to delete it until that run is done with it.
    if (!IsOwnTempName(WideToUtf8(file.filename().native()))) return false;
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return false;
    return DeleteFileW(file.c_str()) != 0;
}

#endif

std::string DeviceFailureOf(const std::string& text) {
    if (text.empty()) return std::string();
    struct Kind {
        std::string message;
        const char* cause;
    };
    static const Kind kinds[] = {
#ifdef _WIN32
        {std::system_category().message(ERROR_WRITE_PROTECT), "the card is read-only"},
        {std::system_category().message(ERROR_NOT_READY), "the card is gone"},
        {std::system_category().message(ERROR_DEV_NOT_EXIST), "the card is gone"},
        {std::system_category().message(ERROR_DEVICE_NOT_CONNECTED), "the card is gone"},
        {std::system_category().message(ERROR_IO_DEVICE), "the card fails to read or write"},
        {std::system_category().message(ERROR_CRC), "the card fails to read or write"},
#endif
        {ErrnoText(EROFS), "the card is read-only"},
        {ErrnoText(ENODEV), "the card is gone"},
        {ErrnoText(ENXIO), "the card is gone"},
        {ErrnoText(ENOTCONN), "the card is gone"},  // its FUSE daemon ended
        {ErrnoText(EIO), "the card fails to read or write"},
    };
    for (const Kind& k : kinds) {
        const std::string& m = k.message;
        const std::string tail = ": " + m;
        const bool ends = text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        if (text == m || ends) return std::string(k.cause) + " (" + m + ")";
    }
    return std::string();
}

void CardWatch::Note(bool failed, const std::string& text) {
    if (!cause_.empty()) return;
    if (!failed) {
        run_ = 0;
        last_.clear();
        return;
    }
    const std::string device = DeviceFailureOf(text);
    if (!device.empty()) {
        cause_ = device;
        return;
    }
    if (text.empty() || text != last_) {
        last_ = text;
        run_ = text.empty() ? 0 : 1;
        return;
    }
    if (++run_ >= kSameErrorRun)
        cause_ = "the same error on " + std::to_string(run_) + " files in a row (" + text + ")";
}

}  // namespace joyvert
