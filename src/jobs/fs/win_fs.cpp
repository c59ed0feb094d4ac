/*
 * Answers questions about Windows files and folders: which file a name leads to, what kind of
 * entry bears it, and what a folder lists. Paths go through LongPath before they reach the system,
 * so length and relative forms are settled in one place. Questions about a link's target open it
 * with OpenToAsk, which follows links, while StateOfName and FolderListing read the folder's own
 * entry, where a link shows as itself. A FolderListing is opened once, then drained with Next,
 * both sharing one search handle and one find buffer.
 */
#include "jobs/fs/win_fs.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>
#include <vector>

#include "jobs/text/sys_error.h"

namespace fs = std::filesystem;

namespace joyvert::win {

namespace {

// The UNC prefix below begins with this one, so a test that must tell them apart has to try the
// UNC form first.
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// never scanned.
bool StartsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The file a path leads to, opened only to ask about it; links are followed.
HANDLE OpenToAsk(const fs::path& path) {
    // Access 0 asks for metadata alone, so a file another program holds without sharing can still
    // be queried. Backup semantics are needed for folders, which CreateFileW otherwise refuses to
    // open. The caller closes the handle.
    return CreateFileW(LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Links and junctions stand for another name; other reparse points (cloud
// placeholders, deduplicated files) are the file itself. Wine gives no tag.
bool IsLinkLike(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag));
}

// A failure to open or query either side counts as "not the same", so a caller accepts a name only
// on proof.
bool SameFile(HANDLE h, const fs::path& other) {
    BY_HANDLE_FILE_INFORMATION mine{}, theirs{};
    HANDLE o = OpenToAsk(other);
    if (o == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(h, &mine) && GetFileInformationByHandle(o, &theirs);
    CloseHandle(o);
    return known && mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
           mine.nFileIndexHigh == theirs.nFileIndexHigh && mine.nFileIndexLow == theirs.nFileIndexLow;
}

bool NameOnDrive(HANDLE h, const fs::path& path, fs::path& real) {
    const std::wstring given = LongPath(path);
    // \\?\X: only; a share's names are not given from its root.
    if (given.size() < 6 || given[5] != L':' || StartsWith(given, kLongUncPrefix)) return false;
    // FILE_NAME_INFO ends in a name of variable length, so room is made for the longest path
    // Windows takes, about 32767 characters.
    std::vector<std::uint8_t> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    if (!GetFileInformationByHandleEx(h, FileNameInfo, buffer.data(), static_cast<DWORD>(buffer.size()))) return false;
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    // The name comes without a drive and starts with a backslash, its length counted in bytes:
    // \\?\C: and \roms\a.bin give \\?\C:\roms\a.bin.
    const fs::path candidate(given.substr(0, 6) + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
    // A link may have led to another drive, where the given letter would be wrong; comparing
    // identities catches that.
    if (!SameFile(h, candidate)) return false;
    real = candidate;
    return true;
}

}  // namespace

std::wstring LongPath(const fs::path& path) {
    const std::wstring& given = path.native();
    if (StartsWith(given, kLongPrefix) || StartsWith(given, L"\\\\.\\")) return given;
    const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return given;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return given;
    full.resize(length);
    // A share loses its two leading backslashes: \\server\share\a becomes \\?\UNC\server\share\a.
    if (StartsWith(full, L"\\\\")) return kLongUncPrefix + full.substr(2);
    return kLongPrefix + full;
}

fs::path ShortForm(const fs::path& path) {
    const std::wstring& text = path.native();
    // Eight characters go and two backslashes come back, undoing LongPath for a share; a drive
    // path only loses its four.
    if (StartsWith(text, kLongUncPrefix)) return fs::path(L"\\\\" + text.substr(8));
    if (StartsWith(text, kLongPrefix)) return fs::path(text.substr(4));
    return path;
}

bool FinalPath(const fs::path& path, fs::path& real, std::string& error) {
    HANDLE h = OpenToAsk(path);
    if (h == INVALID_HANDLE_VALUE) {
        error = LastErrorText();
        return false;
    }
    std::vector<wchar_t> buffer(512);
    DWORD length = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    // When the buffer is too small the call returns the size it needs, so one retry with that size
    // is enough unless the path grows meanwhile.
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    }
    bool found = length != 0 && length < buffer.size();
    if (found) {
        real = fs::path(std::wstring(buffer.data(), length));
    } else {
        // Taken before the fallback makes further system calls that would overwrite the last
        // error. It stays filled when the fallback succeeds, so error means something only when
        // false is returned.
        error = LastErrorText();
        // Wine cannot give a final path past MAX_PATH; the name on the volume
        // joined to the drive the path was given on is taken instead, once it
        // proves to be the very same file.
        found = NameOnDrive(h, path, real);
    }
    CloseHandle(h);
    return found;
}

bool StatusOf(const fs::path& path, bool& folder, std::error_code& ec) {
    ec.clear();
    const DWORD attributes = GetFileAttributesW(LongPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return false;
    }
    folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

bool FactsOf(const fs::path& path, FileFacts& facts) {
    HANDLE h = OpenToAsk(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!known) return false;
    facts.volume = info.dwVolumeSerialNumber;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined: high 1 and low 2
    // give 0x100000002.
    facts.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    facts.links = info.nNumberOfLinks;
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

NameState StateOfName(const fs::path& path, std::string& error) {
    const std::wstring name = LongPath(path);
    WIN32_FIND_DATAW data{};
    HANDLE found = FindFirstFileExW(name.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (found != INVALID_HANDLE_VALUE) {
        FindClose(found);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsLinkLike(data.dwFileAttributes, data.dwReserved0))
            return NameState::Other;
        return NameState::File;
    }
    const DWORD why = GetLastError();
    // Wine answers a dangling link with "no more files".
    if (why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND && why != ERROR_NO_MORE_FILES) {
        error = std::system_category().message(static_cast<int>(why));
        return NameState::Unknown;
    }
    // Not listed is not always free: under Wine a dangling link is listed
    // nowhere, yet a rename onto its name would replace it. Creating the name
    // afresh is refused while anything holds it; the probe deletes itself.
    HANDLE probe = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        // Closing is what deletes the probe, so the name is free again before the answer is given.
        // Another program may still take it afterwards.
        CloseHandle(probe);
        return NameState::Free;
    }
    // A missing parent folder also ends here: the probe fails with path not found, and the name
    // counts as Free.
    const DWORD refused = GetLastError();
    if (refused == ERROR_FILE_EXISTS || refused == ERROR_ALREADY_EXISTS) return NameState::Other;
    // Anything else (a folder that may not be written) is for the copy itself to report.
    return NameState::Free;
}

FolderListing::~FolderListing() {
    // The buffer is freed apart from the handle, which is already null once the listing has ended
    // or could not be opened.
    if (handle_ != nullptr) FindClose(static_cast<HANDLE>(handle_));
    delete static_cast<WIN32_FIND_DATAW*>(data_);
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      pending_(std::exchange(other.pending_, false)),
      data_(std::exchange(other.data_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
    if (this != &other) {
        this->~FolderListing();
        handle_ = std::exchange(other.handle_, nullptr);
        pending_ = std::exchange(other.pending_, false);
        data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
}

bool FolderListing::Open(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    std::wstring pattern = LongPath(folder);
    // The \\?\ form is taken literally: a doubled separator would be a name of its own.
    if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    // Handed to data_ before the search starts, so the destructor frees it even when the open
    // fails.
    auto* data = new WIN32_FIND_DATAW{};
    data_ = data;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD why = GetLastError();
        // With handle_ left null, the first Next reports a normal end.
        if (why == ERROR_FILE_NOT_FOUND) return true;  // nothing at all in it, not even "."
        ec = std::error_code(static_cast<int>(why), std::system_category());
        return false;
    }
    handle_ = h;
    // The search has already delivered its first entry; Next must hand that one out before asking
    // for another, or it would be lost.
    pending_ = true;
    return true;
}

bool FolderListing::Next(ListedEntry& entry, std::error_code& ec) {
    ec.clear();
    auto* data = static_cast<WIN32_FIND_DATAW*>(data_);
    for (;;) {
        if (handle_ == nullptr) return false;
        if (!pending_) {
            if (!FindNextFileW(static_cast<HANDLE>(handle_), data)) {
                const DWORD why = GetLastError();
                if (why != ERROR_NO_MORE_FILES) ec = std::error_code(static_cast<int>(why), std::system_category());
                // Closed at the end and on an error alike, so an error is reported once and later
                // calls return false with ec clear.
                FindClose(static_cast<HANDLE>(handle_));
                handle_ = nullptr;
                return false;
            }
        }
        pending_ = false;
        const std::wstring name = data->cFileName;
        if (name == L"." || name == L"..") continue;
        entry.name = fs::path(name);
        entry.attributes = data->dwFileAttributes;
        // dwReserved0 holds a tag only when the reparse attribute is set.
        entry.reparseTag = (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data->dwReserved0 : 0;
        return true;
    }
}

// Any reparse point is refused here, whatever its tag, so a walk cannot circle through a junction.
bool IsPlainFolder(const ListedEntry& entry) {
    return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsFileOrLinkToFile(const fs::path& folder, const ListedEntry& entry) {
    // A link made as a folder link carries the directory attribute itself and is turned away
    // without being opened.
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (!IsLinkLike(entry.attributes, entry.reparseTag)) return true;
    FileFacts facts;
    // A dangling link cannot be opened, so it is no file; a link made as a file link may still
    // lead to a folder, hence the second test.
    return FactsOf(folder / entry.name, facts) && !facts.directory;
}

}  // namespace joyvert::win

#endif
