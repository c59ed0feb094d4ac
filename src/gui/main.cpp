// Joyvert for Windows: one fixed-size window with two batch buttons, three
// option boxes and a log pane. All patching, file handling and report texts
// come from the shared jobs; this file owns the window, the dialogs and the log.
#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "jobs/patch_file.h"
#include "jobs/prompt_text.h"
#include "jobs/rom_walk.h"
#include "jobs/selection.h"
#include "jobs/text.h"

namespace {

constexpr int IDC_LOG = 1001;
constexpr int IDC_SELECT_FILES = 1002;
constexpr int IDC_SCAN_FOLDER = 1003;
constexpr int IDC_CHK_SWAP = 1004;
constexpr int IDC_CHK_CHECKSUM = 1005;
constexpr int IDC_CHK_BACKUP = 1006;

constexpr wchar_t kClassName[] = L"JoyvertWindow";
constexpr wchar_t kWindowTitle[] = L"Joyvert - Genesis/Mega Drive Controller Port Swapper";
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr wchar_t kReadyLine[] = L"Ready. Select ROM file(s) or a folder to begin.";

constexpr DWORD kSelectionChars = 32768;
constexpr wchar_t kFileFilter[] =
    L"Genesis/Mega Drive ROMs (*.bin;*.md;*.gen;*.smd)\0*.bin;*.md;*.gen;*.smd\0"
    L"All Files (*.*)\0*.*\0";
constexpr wchar_t kFileDialogTitle[] = L"Select ROM file(s) to patch";
constexpr wchar_t kFolderDialogTitle[] = L"Select a folder to scan for ROMs (subfolders included)";

HFONT g_hFont;
HWND g_hChkSwap;
HWND g_hChkChecksum;
HWND g_hChkBackup;
HWND g_hLog;

// The folder browser's item list, freed exactly once whichever way the batch ends.
struct ItemListFree {
    void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
};
using ItemList = std::unique_ptr<ITEMIDLIST, ItemListFree>;

bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// The boxes are the options' only store; they cannot change during a batch
// because no message is handled until it ends.
joyvert::JobOptions ReadOptions() {
    joyvert::JobOptions options;
    options.patch.swapPorts = IsChecked(g_hChkSwap);
    options.patch.fixChecksum = IsChecked(g_hChkChecksum);
    options.backup = IsChecked(g_hChkBackup);
    return options;
}

void LogLine(const std::wstring& line) {
    if (g_hLog == nullptr) return;
    const int end = GetWindowTextLengthW(g_hLog);
    SendMessageW(g_hLog, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
    // Line and break go in together, so no line ever stands without its break.
    std::wstring terminated;
    terminated.reserve(line.size() + 2);
    terminated += line;
    terminated += L"\r\n";
    SendMessageW(g_hLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(terminated.c_str()));
}

bool ConfirmPatch(HWND owner, const std::wstring& target, std::uint32_t count) {
    const std::wstring text = joyvert::ConfirmationText(target, count, ReadOptions());
    return MessageBoxW(owner, text.c_str(), joyvert::kConfirmCaption,
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

void ProcessOneFile(const std::filesystem::path& path, const joyvert::FolderEntry* entry = nullptr,
                    joyvert::RewrittenFiles* rewritten = nullptr) {
    const joyvert::JobOptions options = ReadOptions();
    const joyvert::FileReport report = joyvert::PatchFile(path, entry, options);
    if (rewritten != nullptr && report.outcome == joyvert::Outcome::Ok) rewritten->insert(report.newIdentity);
    LogLine(joyvert::ReportLine(report));
}

void OnSelectFiles(HWND owner) {
    wchar_t buffer[kSelectionChars];
    buffer[0] = L'\0';
    OPENFILENAMEW request{};
    request.lStructSize = sizeof request;
    request.hwndOwner = owner;
    request.lpstrFilter = kFileFilter;
    request.nFilterIndex = 0;
    request.lpstrFile = buffer;
    request.nMaxFile = kSelectionChars;
    request.lpstrTitle = kFileDialogTitle;
    request.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ALLOWMULTISELECT;
    if (!GetOpenFileNameW(&request)) return;

    const joyvert::FileSelection selection = joyvert::ParseFileSelection(buffer, kSelectionChars);
    if (selection.first.empty()) return;
    if (!selection.Multiple()) {
        if (!ConfirmPatch(owner, joyvert::SelectedFileName(selection.first), 1)) return;
        LogLine(joyvert::kSingleFileOpeningLine);
        ProcessOneFile(joyvert::SelectedPath(selection.first));
        LogLine(joyvert::kBatchClosingLine);
        return;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(selection.names.size());
    if (!ConfirmPatch(owner, selection.first, count)) return;
    LogLine(joyvert::FileListOpeningLine(selection.names.size()));
    for (const std::wstring& name : selection.names) {
        ProcessOneFile(joyvert::JoinSelected(selection.first, name));
    }
    LogLine(joyvert::kBatchClosingLine);
}

void OnSelectFolder(HWND owner) {
    BROWSEINFOW request{};
    request.hwndOwner = owner;
    request.lpszTitle = kFolderDialogTitle;
    request.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    const ItemList list(SHBrowseForFolderW(&request));
    if (!list) return;

    wchar_t folder[MAX_PATH];
    folder[0] = L'\0';
    if (!SHGetPathFromIDListW(list.get(), folder)) return;
    if (!ConfirmPatch(owner, folder, 0)) return;

    LogLine(joyvert::FolderOpeningLine(folder));
    // The files this batch rewrote: a listing that shows one again passes over it.
    joyvert::RewrittenFiles rewritten;
    joyvert::WalkRomFiles(
        std::filesystem::path(folder),
        [&](const std::filesystem::path& file, const joyvert::FolderEntry& entry) {
            ProcessOneFile(file, &entry, &rewritten);
        },
        // A folder left out must not end in a closing line that reads as success.
        [](const std::filesystem::path& skipped, const std::error_code&) {
            LogLine(L"[ERROR] Could not search folder: " + joyvert::DisplayPath(skipped));
        },
        &rewritten);
    LogLine(joyvert::kBatchClosingLine);
}

HWND CreateControl(HWND parent, int id, const wchar_t* className, const wchar_t* text, DWORD style, int x,
                   int y, int width, int height) {
    return CreateWindowExW(0, className, text, style, x, y, width, height, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
}

void OnCreate(HWND window) {
    g_hFont = CreateFontW(-14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Segoe UI");

    constexpr DWORD kButton = WS_CHILD | WS_VISIBLE;
    constexpr DWORD kCheckBox = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX;
    constexpr DWORD kLogPane =
        WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
    const HWND selectFiles =
        CreateControl(window, IDC_SELECT_FILES, L"BUTTON", L"Select ROM File(s)...", kButton, 10, 55, 180, 30);
    const HWND scanFolder =
        CreateControl(window, IDC_SCAN_FOLDER, L"BUTTON", L"Scan Folder (batch)...", kButton, 200, 55, 180, 30);
    g_hChkSwap = CreateControl(window, IDC_CHK_SWAP, L"BUTTON", L"Swap controller Port 1 <-> 2", kCheckBox, 10,
                               95, 250, 22);
    SendMessageW(g_hChkSwap, BM_SETCHECK, BST_CHECKED, 0);
    g_hChkChecksum =
        CreateControl(window, IDC_CHK_CHECKSUM, L"BUTTON", L"Fix ROM checksum", kCheckBox, 270, 95, 180, 22);
    SendMessageW(g_hChkChecksum, BM_SETCHECK, BST_CHECKED, 0);
    g_hChkBackup =
        CreateControl(window, IDC_CHK_BACKUP, L"BUTTON", L"Create .bak backup", kCheckBox, 10, 122, 250, 22);
    SendMessageW(g_hChkBackup, BM_SETCHECK, BST_CHECKED, 0);
    g_hLog = CreateControl(window, IDC_LOG, L"EDIT", L"", kLogPane, 10, 155, 565, 300);

    for (HWND control : {selectFiles, scanFolder, g_hChkSwap, g_hChkChecksum, g_hChkBackup, g_hLog}) {
        if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(g_hFont), TRUE);
    }
    LogLine(kReadyLine);
}

// Nothing may unwind through the system's message dispatch. The jobs already
// turn a file's failure, lack of memory included, into that file's line; what
// is left (memory for a log line, a path or the selection) ends the command
// here with a line that says so.
void ReportStoppedCommand(const char* what) {
    try {
        LogLine(L"[ERROR] Stopped: " + joyvert::Utf8ToWide(what));
    } catch (...) {
        MessageBoxW(nullptr, L"Joyvert ran out of memory; the last command was stopped.", kWindowTitle,
                    MB_OK | MB_ICONERROR);
    }
}

LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        switch (message) {
            case WM_CREATE:
                OnCreate(window);
                return 0;
            case WM_COMMAND:
                switch (LOWORD(wParam)) {
                    case IDC_SELECT_FILES: OnSelectFiles(window); break;
                    case IDC_SCAN_FOLDER: OnSelectFolder(window); break;
                    default: break;
                }
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                break;
        }
    } catch (const std::bad_alloc&) {
        ReportStoppedCommand("not enough memory");
        return 0;
    } catch (const std::exception& e) {
        ReportStoppedCommand(e.what());
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    CoInitialize(nullptr);

    WNDCLASSW windowClass{};
    windowClass.style = 0;
    windowClass.lpfnWndProc = WndProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass);

    const HWND window = CreateWindowExW(0, kClassName, kWindowTitle, kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                        605, 500, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        CoUninitialize();
        return 0;
    }
    ShowWindow(window, showCommand);
    UpdateWindow(window);

    MSG message;
    // -1 (an error) cannot arise with these arguments; it ends the loop all the same.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
    return 0;
}
