// Durable, all-or-nothing file writes. A file is either left as it was or
// holds its new content in full, whatever happens (full disk, a crash, a
// power cut); no temporary file outlives a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace joyvert {

// Replaces the content of an existing file with data in one atomic step,
// keeping its permissions. A link is followed: its target is replaced.
// Fails, leaving the file alone, when the file may not be written.
bool ReplaceFileContents(const std::filesystem::path& target, const std::uint8_t* data, std::size_t size,
                         std::string& error);

// Copies source to dest, which must not exist: dest then appears whole or not
// at all, and an existing entry of that name (file, folder, link, even a
// dangling one) is never replaced.
bool CopyToNewFile(const std::filesystem::path& source, const std::filesystem::path& dest, std::string& error);

}  // namespace joyvert
