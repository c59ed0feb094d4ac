// What Windows keeps from the standard library's view of files: links and
// junctions (reparse points), which MinGW's std::filesystem reports as what
// they point to; paths past the 260-character limit; and which file a name
// leads to. Windows only; the POSIX jobs have their own calls for each.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace joyvert::win {

// The \\?\ form of a path (\\?\UNC\ for a share), made absolute, which the
// system takes past MAX_PATH. A path already in that form is kept.
std::wstring LongPath(const std::filesystem::path& path);

// The same path in the form people type: the \\?\ or \\?\UNC\ prefix taken off.
std::filesystem::path ShortForm(const std::filesystem::path& path);

// The file a path leads to once every link and junction on the way is
// followed, in \\?\ form; false (with the reason) when it cannot be opened.
bool FinalPath(const std::filesystem::path& path, std::filesystem::path& real, std::string& error);

// Whether anything stands under a path given by the user, and whether it is
// a folder (a folder link or junction counts as one); false with ec when the
// path cannot be found. Past MAX_PATH too.
bool StatusOf(const std::filesystem::path& path, bool& folder, std::error_code& ec);

struct FileFacts {
    std::uint64_t volume = 0;  // volume serial number
    std::uint64_t index = 0;   // file index on that volume
    std::uint32_t links = 0;   // names of the file (hard links)
    bool directory = false;
};

// The file a path leads to (links followed), opened for no access at all.
bool FactsOf(const std::filesystem::path& path, FileFacts& facts);

enum class NameState {
    Free,     // nothing bears the name
    File,     // a regular file (not a link)
    Other,    // a folder, a link or junction, even a dangling one: anything else
    Unknown,  // could not be told (error says why)
};

// What stands under a name, a link not followed. An entry the listing does not
// show (Wine hides a dangling link) but that still takes the name counts as Other.
NameState StateOfName(const std::filesystem::path& path, std::string& error);

struct ListedEntry {
    std::filesystem::path name;
    std::uint32_t attributes = 0;
    std::uint32_t reparseTag = 0;
};

// Lists a folder's entries ("." and ".." left out) with their attributes as
// the folder holds them: a link or junction shows as a reparse point. The
// folder is given in any form; it is read through its \\?\ form.
class FolderListing {
public:
    FolderListing() = default;
    ~FolderListing();
    FolderListing(FolderListing&& other) noexcept;
    FolderListing& operator=(FolderListing&& other) noexcept;
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    // False with ec set when the folder cannot be listed.
    bool Open(const std::filesystem::path& folder, std::error_code& ec);
    // False at the end (ec clear) or when the listing broke off (ec set).
    bool Next(ListedEntry& entry, std::error_code& ec);

private:
    void* handle_ = nullptr;
    bool pending_ = false;
    void* data_ = nullptr;  // WIN32_FIND_DATAW of the pending entry
};

// A listed entry the walk may enter: a folder that is no link or junction.
bool IsPlainFolder(const ListedEntry& entry);
// A listed entry that is a file or a link to one. A link is followed to see
// that its target is a file; folder is where the entry was listed.
bool IsFileOrLinkToFile(const std::filesystem::path& folder, const ListedEntry& entry);

}  // namespace joyvert::win

#endif
