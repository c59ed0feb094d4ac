/*
 * Tells whether a file met in a run has been handled already. The path is first turned into a
 * volume and index pair (device and inode elsewhere), with notes on whether it has several names
 * or came through a link. The visit check looks that pair up in a set, and stores it only where a
 * second meeting is possible. After a rewrite the set must be given the new pair.
 */
#include "jobs/fs/file_identity.h"

#include <cstdint>
#include <string>

#include "jobs/fs/rom_walk.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "jobs/fs/win_fs.h"
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace joyvert {

#ifdef _WIN32
fs::path RealPath(const fs::path& path, std::error_code& ec) {
    fs::path real;
    std::string why;
    if (!win::FinalPath(path, real, why)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return win::ShortForm(real);
}

// Two spellings of one name (GAME.BIN, Game.bin, a short 8.3 name) are one
// file. On Windows a walked file is opened by its path.
bool IdentifyFile(const fs::path& path, const FolderEntry* /*entry*/, NamedFile& file) {
    win::FileFacts facts;
    if (!win::FactsOf(path, facts)) return false;
    file.identity = {facts.volume, facts.index};
    file.manyNames = facts.links > 1;
    // MinGW's standard library cannot tell a link from its target; the real
    // path can. A name reached through a link, or spelt otherwise, is kept.
    fs::path real;
    std::string why;
    const std::wstring given = win::LongPath(path);
    // A path that cannot be resolved counts as a link, so its file is remembered. The TRUE ignores
    // case: a difference in case alone makes no link.
    file.isLink = !win::FinalPath(path, real, why) ||
                  CompareStringOrdinal(given.c_str(), -1, real.c_str(), -1, TRUE) != CSTR_EQUAL;
    return true;
}
#else
fs::path RealPath(const fs::path& path, std::error_code& ec) { return fs::canonical(path, ec); }

bool IdentifyFile(const fs::path& path, const FolderEntry* entry, NamedFile& file) {
    std::error_code ec;
    file.isLink = fs::is_symlink(fs::symlink_status(path, ec));
    struct stat st {};
    // Flag 0 follows links, as stat does, so a link gets its target's identity.
    const int rc = entry != nullptr ? ::fstatat(entry->folderFd, entry->name.c_str(), &st, 0)
                                    : ::stat(path.c_str(), &st);
    if (rc != 0) return false;
    file.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    file.manyNames = st.st_nlink > 1;
    return true;
}
#endif

bool FileVisits::First(const fs::path& path, const FolderEntry* entry, const fs::path& walkRoot, bool& remembered) {
    NamedFile file;
    // On this return and the two false ones, remembered keeps the caller's value.
    if (!IdentifyFile(path, entry, file)) return true;
    if (seen_.count(file.identity) != 0) return false;
    if (file.isLink && !walkRoot.empty()) {
        std::error_code ec;
        const fs::path target = RealPath(path, ec);
        const fs::path root = RealPath(walkRoot, ec);
        if (!ec && HasRomExtension(target)) {
            const fs::path rel = target.lexically_relative(root);
            // With root /roms, /roms/a/x.bin gives a/x.bin and is passed over; /other/x.bin gives
            // ../other/x.bin and goes on.
            if (!rel.empty() && *rel.begin() != "..") return false;
        }
    }
    remembered = rememberAll_ || file.isLink || file.manyNames;
    if (remembered) seen_.insert(file.identity);
    return true;
}

void FileVisits::Rewritten(const FileIdentity& before, const FileIdentity& after) {
    seen_.erase(before);
    seen_.insert(after);
}

}  // namespace joyvert
