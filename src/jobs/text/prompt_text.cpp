/*
 * Builds the wording shown before, during and after a batch, purely from the arguments, with no
 * state and no output of its own. The confirmation and the opening lines print counts as bare
 * digits, while the totals line and the window title pass theirs through GroupedCount, so 1500
 * files read "1500" in one and "1,500" in the other.
 */
#include "jobs/text/prompt_text.h"

#include "jobs/patch_file.h"

namespace joyvert {

std::wstring ConfirmationText(const std::wstring& target, std::uint32_t count, const JobOptions& options) {
    std::wstring operations;
    if (options.patch.swapPorts) operations += L"\n  \u2022 Swap controller Port 1 <-> Port 2";
    if (options.patch.fixChecksum) operations += L"\n  \u2022 Fix ROM checksum";
    if (options.backup) operations += L"\n  \u2022 Create .bak backup of each file";
    // Keeps the list from being blank under its heading when no option is on; the question is
    // still asked.
    if (operations.empty()) operations = L"\n  (no operations selected)";

    std::wstring text;
    if (count == 1) {
        text = L"You are about to patch:\n  ";
    } else if (count == 0) {
        text = L"You are about to patch all ROM files (recursively) in:\n  ";
    } else {
        text = L"You are about to patch " + std::to_wstring(count) + L" ROM file(s) in:\n  ";
    }
    text += target;
    text += L"\n\nOperations:";
    text += operations;
    text += L"\n\nProceed?";
    return text;
}

std::wstring FileListOpeningLine(std::size_t count) {
    return L"--- Patching " + std::to_wstring(count) + L" file(s) ---";
}

std::wstring FolderOpeningLine(const std::wstring& folder) {
    return L"--- Scanning folder: " + folder + L" ---";
}

std::wstring FolderNotSearchedLine(const std::wstring& folder) {
    return L"[ERROR] Could not search folder: " + folder;
}

std::wstring StoppedLine(std::uintmax_t filesLeft) {
    return L"--- Stopped: " + std::to_wstring(filesLeft) + L" file(s) left ---";
}

std::wstring GroupedCount(std::uintmax_t n) {
    const std::wstring digits = std::to_wstring(n);
    std::wstring out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: for 1500 that is at index
        // 1, with three left. The test for index 0 keeps 100 from becoming ",100".
        if (i != 0 && (digits.size() - i) % 3 == 0) out += L',';
        out += digits[i];
    }
    return out;
}

std::wstring BatchTotalsLine(std::uintmax_t patched, std::uintmax_t unchanged, std::uintmax_t skipped,
                             std::uintmax_t errors) {
    return L"--- " + GroupedCount(patched) + L" patched, " + GroupedCount(unchanged) + L" unchanged, " +
           GroupedCount(skipped) + L" skipped, " + GroupedCount(errors) + (errors == 1 ? L" error" : L" errors") +
           L" ---";
}

std::wstring BatchProgressTitle(std::uintmax_t done, std::uintmax_t total, bool totalKnown) {
    // The count may lag behind a folder that grows meanwhile; never fewer than done.
    if (totalKnown) {
        // With 12 done and a total of 10 this reads "12 of 12".
        return L"Joyvert - " + GroupedCount(done) + L" of " + GroupedCount(total < done ? done : total) + L" files";
    }
    return L"Joyvert - " + GroupedCount(done) + L" files";
}

}  // namespace joyvert
