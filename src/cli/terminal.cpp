#include "cli/terminal.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "cli/settings.h"
#include "jobs/text/name_quote.h"
#include "jobs/text/text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace joyvert::cli {

namespace {

std::size_t TerminalColumns() {
#ifndef _WIN32
    winsize size{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

#ifdef _WIN32
// A console is given the text as UTF-16, which it shows whatever its code
// page; false when the stream is not a console.
bool WriteConsoleText(std::FILE* stream, const std::string& text) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    std::fflush(stream);
    const std::wstring wide = joyvert::Utf8ToWide(text);
    std::size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
        if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) return done != 0;
        done += written;
    }
    return true;
}
#endif

void WriteAll(std::FILE* stream, const std::string& text) {
#ifdef _WIN32
    if (WriteConsoleText(stream, text)) return;
#endif
    std::fwrite(text.data(), 1, text.size(), stream);
}

// Caller holds progress.mutex.
void ClearProgressLine(Progress& progress) {
    if (!progress.shown) return;
    WriteAll(stderr, "\r\x1b[K");
    progress.shown = false;
}

// Caller holds progress.mutex. The line never reaches the last column, so the
// terminal never wraps it and "\r" always returns to its start.
void DrawProgressLine(Progress& progress) {
    // The count may lag behind a tree that grows meanwhile; never fewer than done.
    std::string head = std::string(kProgramName) + ": ";
    const std::size_t found = progress.count != nullptr ? progress.count->Found() : 0;
    if (progress.count != nullptr && progress.count->Finished()) {
        head += std::to_string(progress.done) + " of " + std::to_string(std::max(found, progress.done)) +
                " file(s) done";
    } else {
        head += std::to_string(progress.done) + " file(s) done";
        if (progress.count != nullptr) head += ", " + std::to_string(std::max(found, progress.done)) + " found so far";
    }
    std::string line = head;
    if (!progress.current.empty()) {
        const std::size_t columns = TerminalColumns();
        const std::size_t used = head.size() + 2;
        if (columns > used + 4) {
            std::wstring name = progress.current;
            const std::size_t room = columns - used - 1;
            if (name.size() > room) name = name.substr(0, room - 3) + L"...";
            line += ", " + joyvert::WideToUtf8(name);
        }
    }
    WriteAll(stderr, "\r" + line + "\x1b[K");
    std::fflush(stderr);
    progress.shown = true;
}

void RunProgress(Progress& progress) {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(progress.mutex);
    // A short run ends before anything is drawn.
    if (progress.wake.wait_for(lock, 1s, [&] { return progress.stop; })) return;
    while (!progress.stop) {
        DrawProgressLine(progress);
        progress.wake.wait_for(lock, 200ms, [&] { return progress.stop; });
    }
}

}  // namespace

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    // A console counts only when it takes the progress line's escape
    // sequences (switched on at the start); NUL, a character device that
    // _isatty takes for a terminal, is none.
    DWORD mode = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return GetConsoleMode(handle, &mode) != 0 && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void StartProgress(Progress& progress) {
    if (!progress.enabled) return;
    progress.thread = std::thread(RunProgress, std::ref(progress));
}

void StopProgress(Progress& progress) {
    if (!progress.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.stop = true;
    }
    progress.wake.notify_all();
    progress.thread.join();
    ClearProgressLine(progress);
    std::fflush(stderr);
}

void PrintLine(Progress& progress, const std::string& line) {
    if (progress.enabled && progress.sharesTerminal) {
        std::lock_guard<std::mutex> lock(progress.mutex);
        ClearProgressLine(progress);
        WriteAll(stdout, line + "\n");
        std::fflush(stdout);
        return;
    }
    WriteAll(stdout, line + "\n");
}

void PrintDiagnostic(Progress& progress, const std::string& text) {
    std::fflush(stdout);
    std::unique_lock<std::mutex> lock(progress.mutex, std::defer_lock);
    if (progress.enabled) {
        lock.lock();
        ClearProgressLine(progress);
    }
    WriteAll(stderr, std::string(kProgramName) + ": " + text + "\n");
    std::fflush(stderr);
}

std::wstring ShownPath(const fs::path& path, const fs::path& walkRoot) {
    fs::path shown = path;
    // A walked file's path is the folder as given joined with the names below it.
    const fs::path::string_type& whole = path.native();
    const fs::path::string_type& root = walkRoot.native();
    if (!root.empty() && whole.size() > root.size() && whole.compare(0, root.size(), root) == 0) {
        auto separator = [](fs::path::value_type c) { return c == '/' || c == fs::path::preferred_separator; };
        std::size_t start = root.size();
        if (separator(whole[start]) || separator(root.back())) {
            while (start < whole.size() && separator(whole[start])) ++start;
            if (start < whole.size()) shown = fs::path(whole.substr(start));
        }
    }
    return joyvert::Utf8ToWide(joyvert::QuoteForTerminal(joyvert::PathBytes(shown)));
}

void ShowCurrent(Progress& progress, const std::wstring& shown) {
    if (!progress.enabled) return;
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.current = shown;
}

void FinishFile(Progress& progress, const fs::path& path, bool isError, const std::string& systemError) {
    // The line names the file only; two files of one name in two folders, and
    // why each failed, are told apart here.
    if (isError) {
        PrintDiagnostic(progress,
                        joyvert::QuotePath(path) + ": " + (systemError.empty() ? "unknown error" : systemError));
    }
    if (progress.enabled) {
        std::lock_guard<std::mutex> lock(progress.mutex);
        ++progress.done;
    }
}

}  // namespace joyvert::cli
