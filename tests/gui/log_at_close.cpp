// Test-only hook library: loaded by Wine into every process of the desktop
// once the probe sets a global WH_CALLWNDPROC hook from it. When the Joyvert
// window's log pane is about to be destroyed, it saves the pane's text, so a
// test can read the last lines of a window that closed on its own.
//
// The text goes, as UTF-8, to joyvert-log-at-close.txt in the program's
// current folder.
#include <windows.h>

#include <string>

namespace {

bool IsJoyvertLog(HWND window) {
    wchar_t name[64] = L"";
    if (GetDlgCtrlID(window) != 1001) return false;
    const HWND parent = GetParent(window);
    return parent != nullptr && GetClassNameW(parent, name, 64) > 0 && std::wstring(name) == L"JoyvertWindow";
}

void SaveText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, &text[0], length + 1)));
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr,
                            nullptr);
    }
    // Written under another name first, so the test never reads half a file.
    const HANDLE file = CreateFileW(L"joyvert-log-at-close.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(L"joyvert-log-at-close.tmp", L"joyvert-log-at-close.txt", MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK LogAtCloseHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION) {
        const auto* message = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (message->message == WM_DESTROY && IsJoyvertLog(message->hwnd)) SaveText(message->hwnd);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
