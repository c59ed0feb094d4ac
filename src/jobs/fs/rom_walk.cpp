#include "jobs/fs/rom_walk.h"

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cwctype>
#include <string>
#include <vector>

#include "jobs/fs/card.h"
#include "jobs/text/text.h"
#include "jobs/fs/win_fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace joyvert {

bool HasRomExtension(const fs::path& path) {
#ifdef _WIN32
    std::wstring ext = path.extension().wstring();
#else
    // A name here is bytes: one that is not UTF-8 would make wstring() throw
    // and end the walk, so it is decoded leniently instead.
    std::wstring ext = Utf8ToWide(path.extension().native());
#endif
    for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    static const wchar_t* const kExtensions[] = {L".bin", L".md", L".gen", L".smd"};
    for (const wchar_t* accepted : kExtensions) {
        if (ext == accepted) return true;
    }
    return false;
}

namespace {

std::atomic<std::size_t> g_walkFolders{0};

bool PassOver(const RewrittenFiles* rewritten, const fs::path& path, const FolderEntry& entry) {
    if (rewritten == nullptr || rewritten->empty()) return false;
    FileIdentity identity;
    return IdentityOf(path, &entry, identity) && rewritten->count(identity) != 0;
}

}  // namespace

std::size_t FoldersOpenInWalks() { return g_walkFolders.load(std::memory_order_relaxed); }

#ifdef _WIN32

// Handles have no such limit there.
std::size_t DescriptorLimit() { return SIZE_MAX; }

void WalkRomFiles(const fs::path& root, const WalkFileHandler& onFile, const WalkFolderErrorHandler& onFolderError,
                  const RewrittenFiles* rewritten, const WalkLeftoverHandler& onLeftover,
                  const std::function<bool()>& stop) {
    // The folders are listed by hand: the standard library would report a
    // link or junction as the folder it leads to and walk into it, even into
    // the folder being walked. One open listing per level of depth, and every
    // folder read through its \\?\ form, so depth meets no path limit.
    struct Open {
        win::FolderListing listing;
        fs::path path;
    };
    std::vector<Open> open;
    auto enter = [&](const fs::path& folder, bool isRoot) {
        Open next{win::FolderListing(), folder};
        std::error_code ec;
        if (!next.listing.Open(folder, ec)) {
            // A subfolder gone before it was reached held nothing to miss.
            const bool vanished = ec.value() == ERROR_PATH_NOT_FOUND || ec.value() == ERROR_FILE_NOT_FOUND;
            if (onFolderError && (isRoot || !vanished)) onFolderError(folder, ec);
            return;
        }
        open.push_back(std::move(next));
    };
    enter(root, true);
    while (!open.empty()) {
        win::ListedEntry entry;
        std::error_code ec;
        if (!open.back().listing.Next(entry, ec)) {
            // The rest of this folder cannot be listed; go on with its parent.
            if (ec && onFolderError) onFolderError(open.back().path, ec);
            open.pop_back();
            continue;
        }
        const fs::path folder = open.back().path;
        const fs::path path = folder / entry.name;
        if (win::IsPlainFolder(entry)) {
            enter(path, false);  // its contents come next, before its siblings
        } else if (onLeftover && IsOwnTempName(WideToUtf8(entry.name.native()))) {
            if (RemoveLeftover(fs::path(win::LongPath(path)))) onLeftover(path);
        } else if (HasRomExtension(entry.name) && win::IsFileOrLinkToFile(folder, entry)) {
            FolderEntry found;
            found.name = entry.name;
            if (!PassOver(rewritten, path, found)) {
                onFile(path, found);
                if (stop && stop()) return;
            }
        }
    }
}

#else

namespace {

struct OpenFolder {
    DIR* dir;
    fs::path path;
};

std::error_code Errno(int err) { return std::error_code(err, std::generic_category()); }

}  // namespace

std::size_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

void WalkRomFiles(const fs::path& root, const WalkFileHandler& onFile, const WalkFolderErrorHandler& onFolderError,
                  const RewrittenFiles* rewritten, const WalkLeftoverHandler& onLeftover,
                  const std::function<bool()>& stop) {
    // One open folder per level of depth: memory follows the depth of the tree,
    // never the number of files in it. Each folder is opened from its parent's
    // descriptor, so depth meets no path-length limit.
    // Every folder held is counted, so that the groups know what is left.
    struct Stack : std::vector<OpenFolder> {
        void Push(OpenFolder folder) {
            push_back(std::move(folder));
            g_walkFolders.fetch_add(1, std::memory_order_relaxed);
        }
        void Pop() {
            ::closedir(back().dir);
            pop_back();
            g_walkFolders.fetch_sub(1, std::memory_order_relaxed);
        }
        ~Stack() {
            while (!empty()) Pop();
        }
    } open;
    auto report = [&](const fs::path& folder, int err) {
        if (onFolderError) onFolderError(folder, Errno(err));
    };
    // The walk leaves descriptors enough for the job (the file, its folders,
    // a temporary file, two staged files) and for anything else the process
    // has open; a tree deeper than that is reported as one.
    constexpr std::size_t kLeft = kDescriptorsReserved + 2 * kDescriptorsPerStagedFile;
    const std::size_t limit = DescriptorLimit();
    const std::size_t maxOpen = limit == SIZE_MAX ? SIZE_MAX : limit > 2 * kLeft ? limit - kLeft : limit / 2;
    auto enter = [&](int parentFd, const fs::path& folder, const char* name) {
        if (open.size() >= maxOpen) {
            report(folder, EMFILE);
            return;
        }
        // The root may be a link to a folder; below it, a link is never entered.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parentFd == AT_FDCWD ? 0 : O_NOFOLLOW);
        const int fd = ::openat(parentFd, name, flags);
        if (fd < 0) {
            // Gone before it was reached (nothing in it to miss), or replaced by a link.
            if (parentFd != AT_FDCWD && (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)) return;
            report(folder, errno);
            return;
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const int err = errno;
            ::close(fd);
            report(folder, err);
            return;
        }
        open.Push({dir, folder});
    };
    enter(AT_FDCWD, root, root.c_str());
    while (!open.empty()) {
        OpenFolder& current = open.back();
        errno = 0;
        const dirent* item = ::readdir(current.dir);
        if (item == nullptr) {
            // errno set: the rest of this folder cannot be listed; go on with its parent.
            if (errno != 0) report(current.path, errno);
            open.Pop();
            continue;
        }
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const int folderFd = ::dirfd(current.dir);
        const fs::path path = current.path / name;
        unsigned char type = item->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            enter(folderFd, path, name);  // its contents come next, before its siblings
            continue;
        }
        if (onLeftover && type == DT_REG && IsOwnTempName(name)) {
            if (RemoveLeftover(folderFd, name)) onLeftover(path);
            continue;
        }
        if ((type != DT_REG && type != DT_LNK) || !HasRomExtension(path)) continue;
        if (type == DT_LNK) {
            struct stat target {};
            if (::fstatat(folderFd, name, &target, 0) != 0 || !S_ISREG(target.st_mode)) continue;
        }
        FolderEntry found;
        found.folderFd = folderFd;
        found.name = name;
        if (!PassOver(rewritten, path, found)) {
            onFile(path, found);
            if (stop && stop()) return;
        }
    }
}

#endif

}  // namespace joyvert
