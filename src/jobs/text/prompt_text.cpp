#include "jobs/text/prompt_text.h"

#include "jobs/patch_file.h"

namespace joyvert {

std::wstring ConfirmationText(const std::wstring& target, std::uint32_t count, const JobOptions& options) {
    std::wstring operations;
    if (options.patch.swapPorts) operations += L"\n  \u2022 Swap controller Port 1 <-> Port 2";
    if (options.patch.fixChecksum) operations += L"\n  \u2022 Fix ROM checksum";
    if (options.backup) operations += L"\n  \u2022 Create .bak backup of each file";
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

}  // namespace joyvert
