// The terminal: report lines on stdout, diagnostics on stderr, and the live
// progress line, which never mixes with either.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "jobs/fs/rom_count.h"

namespace joyvert::cli {

// Live progress on a terminal's stderr, drawn by its own thread so that it
// moves even while one large file is in hand. Everything below the mutex is
// guarded by it, and so is the terminal whenever a progress line may be on it.
struct Progress {
    bool enabled = false;
    bool sharesTerminal = false;  // stdout is a terminal too: clear before printing
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool shown = false;
    std::size_t done = 0;
    std::wstring current;
    std::thread thread;
    // The files of the run counted on the side: found so far, then the total.
    const joyvert::RomCount* count = nullptr;
};

bool IsTerminal(std::FILE* stream);

void StartProgress(Progress& progress);
void StopProgress(Progress& progress);

// One line on stdout, never mixed with a progress line on the same terminal.
void PrintLine(Progress& progress, const std::string& line);

// One diagnostic line on stderr, after the report lines before it.
void PrintDiagnostic(Progress& progress, const std::string& text);

// A file as its report line names it: below the folder given (walkRoot) by
// its path from there, so that two files of one name in two folders are told
// apart; a file named by itself by the path as given. Quoted where the
// terminal needs it: raw bytes could forge a report line or drive the terminal.
std::wstring ShownPath(const std::filesystem::path& path, const std::filesystem::path& walkRoot);

// The file in hand, for the progress line.
void ShowCurrent(Progress& progress, const std::wstring& shown);

// After a file's line: the path and reason of an error line on stderr, and one more file done.
void FinishFile(Progress& progress, const std::filesystem::path& path, bool isError, const std::string& systemError);

}  // namespace joyvert::cli
