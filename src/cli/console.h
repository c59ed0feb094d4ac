// The Windows console: the arguments as the user typed them, and a console
// switched to UTF-8 and escape sequences for the run. Nothing to do elsewhere.
#pragma once

#ifdef _WIN32
#include <string>
#include <vector>

namespace joyvert::cli {

// The narrow argv only holds the ANSI code page's rendering of each argument,
// which loses any letter outside it; the wide command line holds the names
// themselves. Given as UTF-8.
std::vector<std::string> WideCommandLineUtf8();

// Everything is written as UTF-8 and the progress line uses terminal escape
// sequences; a console is switched to both for the run and given its own
// settings back at the end.
void PrepareConsole();

}  // namespace joyvert::cli
#endif
