// File names made safe to print on a terminal, and kept exact for scripts.
// A name is bytes on POSIX and UTF-16 on Windows; either may hold control
// characters or sequences that are not text at all, and printed raw they
// would forge report lines or drive the terminal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace joyvert {

// The bytes of a path as the system holds them: on POSIX the name itself; on
// Windows its UTF-16 as UTF-8, an unpaired surrogate kept as its own three
// bytes (which no UTF-8 reader accepts, so it is escaped below).
std::string PathBytes(const std::filesystem::path& path);

// Whether text is well-formed UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view text);

// Text for a terminal. A name of printable characters that does not begin
// with a quote or "$'" is returned as it is, so ordinary names read as they
// do in the window. Any other name is returned whole in the shell-escape
// quoting of GNU ls: printable runs in single quotes, a quote as \', and
// control characters, bytes that are not UTF-8 and invisible format
// characters as $'\r', $'\033', $'\377'. Pasted into a POSIX shell, the
// result is the name again, byte for byte.
std::string QuoteForTerminal(std::string_view bytes);
inline std::string QuotePath(const std::filesystem::path& path) { return QuoteForTerminal(PathBytes(path)); }

// Standard base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

}  // namespace joyvert
