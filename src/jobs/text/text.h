// Conversions between the UTF-8 of the engine and the command line and the
// wide strings of the window. Invalid input never fails: each bad sequence
// becomes U+FFFD.
#pragma once

#include <filesystem>
#include <string>

namespace joyvert {

std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

// The file-name part of a path as the user should see it (on POSIX a name is
// bytes, shown as UTF-8 where it is valid).
std::wstring DisplayName(const std::filesystem::path& path);
std::wstring DisplayPath(const std::filesystem::path& path);

// Length of a wide string in UTF-16 code units (what a Windows buffer counts).
std::size_t Utf16Length(const std::wstring& wide);
// Cuts a wide string to at most maxUnits UTF-16 code units, never between the
// two halves of a surrogate pair.
std::wstring CutToUtf16Units(const std::wstring& wide, std::size_t maxUnits);

}  // namespace joyvert
