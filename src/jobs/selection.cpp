#include "jobs/selection.h"

#include "jobs/text/text.h"

namespace joyvert {

namespace {

// Windows paths are wide already; elsewhere a name is bytes, taken as UTF-8.
std::filesystem::path PathFromWide(const std::wstring& wide) {
#ifdef _WIN32
    return std::filesystem::path(wide);
#else
    return std::filesystem::path(WideToUtf8(wide));
#endif
}

// Length of the string at `from`, up to its NUL or the end of the buffer.
std::size_t StringLength(const wchar_t* buffer, std::size_t from, std::size_t capacity) {
    std::size_t end = from;
    while (end < capacity && buffer[end] != L'\0') ++end;
    return end - from;
}

}  // namespace

std::filesystem::path SelectedPath(const std::wstring& fullPath) { return PathFromWide(fullPath); }

FileSelection ParseFileSelection(const wchar_t* buffer, std::size_t capacity) {
    FileSelection selection;
    if (buffer == nullptr || capacity == 0) return selection;
    std::size_t at = 0;
    const std::size_t firstLength = StringLength(buffer, at, capacity);
    selection.first.assign(buffer + at, firstLength);
    at += firstLength + 1;
    // Several names follow the folder; a second NUL right away means one file.
    while (at < capacity && buffer[at] != L'\0') {
        const std::size_t length = StringLength(buffer, at, capacity);
        selection.names.emplace_back(buffer + at, length);
        at += length + 1;
    }
    return selection;
}

std::filesystem::path JoinSelected(const std::wstring& folder, const std::wstring& name) {
    return PathFromWide(folder) / PathFromWide(name);
}

std::wstring SelectedFileName(const std::wstring& fullPath) {
    return DisplayName(PathFromWide(fullPath));
}

std::filesystem::path SharedFolder(const std::vector<std::filesystem::path>& paths) {
    std::filesystem::path shared;
    bool first = true;
    for (const std::filesystem::path& path : paths) {
        const std::filesystem::path folder = path.parent_path();
        if (first) {
            shared = folder;
            first = false;
            continue;
        }
        // Component by component, so that "C:\\Roms" never counts as holding "C:\\Roms2".
        std::filesystem::path common;
        auto a = shared.begin();
        auto b = folder.begin();
        for (; a != shared.end() && b != folder.end() && *a == *b; ++a, ++b) common /= *a;
        shared = common;
    }
    return shared;
}

}  // namespace joyvert
