// The result of the multi-select open-file dialog, taken apart. The dialog
// leaves either "full path\0\0" (one file) or "folder\0name\0name\0...\0"
// (several) in the caller's buffer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace joyvert {

struct FileSelection {
    // The one file's full path, or the folder of several files as the dialog
    // wrote it (a drive root keeps its trailing separator).
    std::wstring first;
    // The chosen names, in dialog order, when several files were chosen;
    // empty when one was.
    std::vector<std::wstring> names;

    bool Multiple() const { return !names.empty(); }
};

// Reads the buffer without ever looking past `capacity` characters, so a
// buffer that lost its terminators cannot be overrun.
FileSelection ParseFileSelection(const wchar_t* buffer, std::size_t capacity);

// The path of a single selected file.
std::filesystem::path SelectedPath(const std::wstring& fullPath);

// The full path of one name of a multiple selection: a separator goes between
// folder and name only when the folder does not already end in one.
std::filesystem::path JoinSelected(const std::wstring& folder, const std::wstring& name);

// The file-name part of a full path, as the prompt names a single file.
std::wstring SelectedFileName(const std::wstring& fullPath);

// The deepest folder that holds every one of `paths` (files or folders), as
// the prompt names where dropped items come from: the folder they share, or
// empty when they share none (different drives).
std::filesystem::path SharedFolder(const std::vector<std::filesystem::path>& paths);

}  // namespace joyvert
