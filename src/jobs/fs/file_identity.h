// The same file met again in one run (named twice, a folder and a file in it,
// a link beside its target, another hard link) is known by its identity,
// never by the text of its name: a second swap would quietly undo the first.
#pragma once

#include <filesystem>
#include <set>
#include <system_error>

#include "jobs/fs/safe_io.h"

namespace joyvert {

// Where a path really leads, links (and on Windows junctions) followed; on
// Windows given without its \\?\ prefix, which the standard library cannot
// take apart.
std::filesystem::path RealPath(const std::filesystem::path& path, std::error_code& ec);

// What a path's file is and how it was reached.
struct NamedFile {
    FileIdentity identity;
    bool manyNames = false;  // the file has more than one name (hard links)
    bool isLink = false;     // reached through a link (on Windows: or spelt otherwise)
};

// Identifies the file at path (or, with entry, the name in a walked folder);
// false when it cannot be known.
bool IdentifyFile(const std::filesystem::path& path, const FolderEntry* entry, NamedFile& file);

// The files of one run. Only files that can be met twice are remembered
// (every file when several paths were named; otherwise links and files with
// more than one name), so a walk over a plain tree keeps nothing per file and
// its memory stays flat. A link to a file that the walk reaches under its own
// name is passed over wherever it comes.
class FileVisits {
public:
    explicit FileVisits(bool rememberAll = false) : rememberAll_(rememberAll) {}

    // Whether the file at path is met for the first time; walkRoot is the
    // folder being walked (empty for a file named by itself). remembered
    // tells whether the file was kept to be known again. A file that cannot
    // be identified counts as new: its job reports what is wrong with it.
    bool First(const std::filesystem::path& path, const FolderEntry* entry, const std::filesystem::path& walkRoot,
               bool& remembered);

    // A rewritten file is a new file on disk (it was replaced, not
    // overwritten), so it is remembered under its new identity and the old
    // one is forgotten: any other name of the old file (a hard link) still
    // holds the old bytes and is handled in turn, so that all its names end alike.
    void Rewritten(const FileIdentity& before, const FileIdentity& after);

private:
    bool rememberAll_;
    std::set<FileIdentity> seen_;
};

}  // namespace joyvert
