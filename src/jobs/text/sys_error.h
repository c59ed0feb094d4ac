// The system's own words for what went wrong, as UTF-8 text for reports.
#pragma once

#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace joyvert {

inline std::string ErrnoText(int err) { return std::generic_category().message(err); }

#ifdef _WIN32
inline std::string LastErrorText() { return std::system_category().message(static_cast<int>(GetLastError())); }
#endif

}  // namespace joyvert
