#include "jobs/rom_walk.h"

#include <cwctype>
#include <string>
#include <vector>

#include "jobs/text.h"
#include "jobs/win_fs.h"

#ifdef _WIN32
#include <windows.h>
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

#ifdef _WIN32

void WalkRomFiles(const fs::path& root, const std::function<void(const fs::path&)>& onFile,
                  const std::function<void(const fs::path&, const std::error_code&)>& onFolderError) {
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
        } else if (HasRomExtension(entry.name) && win::IsFileOrLinkToFile(folder, entry)) {
            onFile(path);
        }
    }
}

#else

void WalkRomFiles(const fs::path& root, const std::function<void(const fs::path&)>& onFile,
                  const std::function<void(const fs::path&, const std::error_code&)>& onFolderError) {
    constexpr auto kOptions = fs::directory_options::skip_permission_denied;
    // One open folder per level of depth: memory follows the depth of the tree,
    // never the number of files in it.
    std::vector<fs::directory_iterator> open;
    std::vector<fs::path> openPaths;
    auto enter = [&](const fs::path& folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, kOptions, ec);
        if (ec) {
            if (onFolderError) onFolderError(folder, ec);
            return;
        }
        open.push_back(std::move(it));
        openPaths.push_back(folder);
    };
    enter(root);
    while (!open.empty()) {
        fs::directory_iterator& current = open.back();
        if (current == fs::directory_iterator()) {
            open.pop_back();
            openPaths.pop_back();
            continue;
        }
        const fs::directory_entry entry = *current;
        std::error_code ec;
        current.increment(ec);
        if (ec) {
            // The rest of this folder cannot be listed; go on with its parent.
            if (onFolderError) onFolderError(openPaths.back(), ec);
            current = fs::directory_iterator();
        }

        std::error_code typeError;
        const fs::file_status own = entry.symlink_status(typeError);
        if (!typeError && fs::is_directory(own)) {
            enter(entry.path());  // its contents come next, before its siblings
        } else if (entry.is_regular_file(typeError) && !typeError && HasRomExtension(entry.path())) {
            onFile(entry.path());
        }
    }
}

#endif

}  // namespace joyvert
