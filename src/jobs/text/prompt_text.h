// Texts the window shows around a batch: the Yes/No question asked before it
// starts and the lines that open and close it in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace joyvert {

struct JobOptions;

inline constexpr wchar_t kConfirmCaption[] = L"Confirm Patch";

// count 0: every ROM file under the folder `target`, recursively; 1: the one
// file named `target`; n: n files in the folder `target`. Lists the operations
// that are on, in the order swap, checksum, backup.
std::wstring ConfirmationText(const std::wstring& target, std::uint32_t count, const JobOptions& options);

inline constexpr wchar_t kSingleFileOpeningLine[] = L"--- Patching 1 file ---";
inline constexpr wchar_t kBatchClosingLine[] = L"--- Done ---";

// Opening line of a batch of several chosen files.
std::wstring FileListOpeningLine(std::size_t count);
// Opening line of a folder batch, the folder shown whole as given.
std::wstring FolderOpeningLine(const std::wstring& folder);
// The line of a folder a batch's walk could not search (its files are missed).
std::wstring FolderNotSearchedLine(const std::wstring& folder);
// Last line of a batch stopped early (the window was closed during it), in
// place of the closing line: how many files it did not reach.
std::wstring StoppedLine(std::uintmax_t filesLeft);

// The line just before the closing line, so that errors are seen without
// scrolling: "--- 368 patched, 11 unchanged, 1 skipped, 4 errors ---".
std::wstring BatchTotalsLine(std::uintmax_t patched, std::uintmax_t unchanged, std::uintmax_t skipped,
                             std::uintmax_t errors);

// The window's title while a batch runs: "Joyvert - 120 files" while the
// files are still being found, "Joyvert - 120 of 1,500 files" once their total is known.
std::wstring BatchProgressTitle(std::uintmax_t done, std::uintmax_t total, bool totalKnown);

// A count with its thousands grouped: 1,500.
std::wstring GroupedCount(std::uintmax_t n);

}  // namespace joyvert
