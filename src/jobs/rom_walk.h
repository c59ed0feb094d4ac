// Recursive walk of a folder for ROM files, handing each one over as soon as
// it is reached: nothing is listed first, so memory does not grow with the tree.
#pragma once

#include <filesystem>
#include <functional>

namespace joyvert {

// ".bin", ".md", ".gen" or ".smd", compared case-insensitively, by the
// standard extension rule (".bin" alone has no extension; "..bin" has one).
bool HasRomExtension(const std::filesystem::path& path);

// Walks root depth first in file-system order, without following links to
// folders, skipping folders it may not read, and calls onFile for every
// regular file (a link to a file counts, under its own path) with a ROM
// extension.
// A folder that cannot be listed for another reason (it vanished, an I/O
// error) is left out and the walk goes on; onFolderError, when given, hears of it.
void WalkRomFiles(const std::filesystem::path& root,
                  const std::function<void(const std::filesystem::path&)>& onFile,
                  const std::function<void(const std::filesystem::path&, const std::error_code&)>&
                      onFolderError = nullptr);

}  // namespace joyvert
