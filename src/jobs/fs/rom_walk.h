// Recursive walk of a folder for ROM files, handing each one over as soon as
// it is reached: nothing is listed first, so memory does not grow with the tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "jobs/fs/safe_io.h"

namespace joyvert {

// ".bin", ".md", ".gen" or ".smd", compared case-insensitively, by the
// standard extension rule (".bin" alone has no extension; "..bin" has one).
bool HasRomExtension(const std::filesystem::path& path);

// The files a walk rewrote, by identity (a few bytes each). Some file systems
// list a replaced entry again later in the same listing; a walk given this set
// passes over any file in it, so no file is swapped twice (and so back).
// The caller adds FileReport::newIdentity after each rewrite.
using RewrittenFiles = std::set<FileIdentity>;

using WalkFileHandler = std::function<void(const std::filesystem::path& path, const FolderEntry& entry)>;
using WalkFolderErrorHandler =
    std::function<void(const std::filesystem::path& folder, const std::error_code& error)>;

// Walks root depth first in file-system order, without following links to
// folders, and calls onFile for every regular file (a link to a file counts,
// under its own path) with a ROM extension. path is the file as the user sees
// it (root joined with the names); entry opens it at any depth (on Linux the
// walk works from open folder descriptors, so there is no path-length limit),
// and is valid only during the call: hand it to PatchFile.
// A folder that cannot be listed (root included: permission denied, an I/O
// error, too many folders open) is reported to onFolderError, naming the
// folder, and the walk goes on with the rest; a folder that vanished before it
// was reached held nothing to miss and is passed over.
// Descriptors: each file a group holds staged keeps up to five open (the
// file, its folder, the folder of the name given, its new image, and a backup
// copied under its final name, open and locked until it is flushed). The
// walks and the groups together leave kDescriptorsReserved free for the file
// in hand, the process's own (standard streams, a folder whose flush is put off) and
// anything else it opens; a walk never takes the room of two staged files,
// so that a group can always stage one file at a time.
inline constexpr std::size_t kDescriptorsPerStagedFile = 5;
inline constexpr std::size_t kDescriptorsReserved = 16;
// The most descriptors the process may have open (SIZE_MAX where unlimited).
std::size_t DescriptorLimit();
// Folders held open by the walks under way, process-wide.
std::size_t FoldersOpenInWalks();

// With onLeftover, the walk also removes the temporary files an earlier run
// of Joyvert left in the folders it lists (RemoveLeftover: its own names
// only, and never one that a running Joyvert holds) and names each one.
// stop, when given, is asked after each file handed over: once it says yes
// the walk ends there, its folders closed.
using WalkLeftoverHandler = std::function<void(const std::filesystem::path& removed)>;
void WalkRomFiles(const std::filesystem::path& root, const WalkFileHandler& onFile,
                  const WalkFolderErrorHandler& onFolderError, const RewrittenFiles* rewritten = nullptr,
                  const WalkLeftoverHandler& onLeftover = nullptr, const std::function<bool()>& stop = nullptr);

}  // namespace joyvert
