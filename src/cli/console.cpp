/*
 * Fetches the process's arguments as UTF-8 and sets up console output on Windows; elsewhere it
 * compiles to nothing. PrepareConsole records in g_console just the settings it managed to change,
 * then registers RestoreConsole, which puts those back at normal exit.
 */
#include "cli/console.h"

#ifdef _WIN32
#include <cstdlib>

#include <windows.h>
#include <shellapi.h>

#include "jobs/text/text.h"

namespace joyvert::cli {

namespace {

// A null handle or a zero code page marks a setting that was not changed, so RestoreConsole leaves
// it alone.
struct ConsoleState {
    UINT codePage = 0;
    HANDLE handles[2] = {};
    DWORD modes[2] = {};
};
ConsoleState g_console;

void RestoreConsole() {
    for (int i = 0; i < 2; ++i) {
        if (g_console.handles[i] != nullptr) SetConsoleMode(g_console.handles[i], g_console.modes[i]);
    }
    if (g_console.codePage != 0) SetConsoleOutputCP(g_console.codePage);
}

}  // namespace

std::vector<std::string> WideCommandLineUtf8() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 0; i < count; ++i) args.push_back(joyvert::WideToUtf8(wide[i]));
    LocalFree(wide);
    return args;
}

void PrepareConsole() {
    bool any = false;
    const DWORD standard[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
        const HANDLE handle = GetStdHandle(standard[i]);
        DWORD mode = 0;
        // GetConsoleMode fails for a stream redirected to a file or pipe; with both redirected,
        // the code page stays untouched too.
        if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) continue;
        any = true;
        if (SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            g_console.handles[i] = handle;
            g_console.modes[i] = mode;
        }
    }
    if (!any) return;
    const UINT codePage = GetConsoleOutputCP();
    if (codePage != 0 && codePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) g_console.codePage = codePage;
    std::atexit(RestoreConsole);
}

}  // namespace joyvert::cli
#endif
