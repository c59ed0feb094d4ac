// Joyvert for Windows: one fixed-size window with two batch buttons, three
// option boxes and a log pane. All patching, file handling and report texts
// come from the shared jobs; this file owns the window, the dialogs and the log.
// A batch runs on a worker thread so that the window keeps painting and
// answering; the worker never touches a control, it hands its lines over.
#include <windows.h>
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "jobs/batch.h"
#include "jobs/fs/rom_count.h"
#include "jobs/patch_file.h"
#include "jobs/text/prompt_text.h"
#include "jobs/fs/rom_walk.h"
#include "jobs/selection.h"
#include "jobs/text/text.h"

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

// While a batch runs, the window takes the worker's lines from its queue on
// this timer, a few times a second.
constexpr UINT_PTR kDrainTimer = 1;
constexpr UINT kDrainMilliseconds = 100;
// Posted by the worker as its last act: wParam 1 when it stopped on an error
// (the queue then ends with that error's line), lParam the files not reached.
constexpr UINT WM_APP_BATCH_END = WM_APP + 2;

constexpr int kBatchControls[] = {IDC_SELECT_FILES, IDC_SCAN_FOLDER, IDC_CHK_SWAP, IDC_CHK_CHECKSUM,
                                  IDC_CHK_BACKUP};

HFONT g_hFont;
HWND g_hChkSwap;
HWND g_hChkChecksum;
HWND g_hChkBackup;
HWND g_hLog;

// A dialog or the prompt is open: a drop then waits for nothing and is ignored,
// as the buttons are while the window is disabled under them.
bool g_inDialog = false;

// The one batch that may run. Only the window thread starts, ends and reads
// it, except for the queue (shared under the lock) and the stop flag.
struct Batch {
    std::thread worker;
    bool running = false;
    bool closeWhenDone = false;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::wstring> lines;  // reported by the worker, not yet in the log
    // Files done and their outcomes, from the worker; the files to do, counted
    // on the side: the title shows how far the batch is, the totals line sums it up.
    joyvert::BatchProgress progress;
    joyvert::RomCount count;
    std::wstring title = kWindowTitle;  // what the title shows now: it is set only when it changes
};
Batch g_batch;

// The folder browser's item list, freed exactly once whichever way the batch ends.
struct ItemListFree {
    void operator()(ITEMIDLIST* list) const { CoTaskMemFree(list); }
};
using ItemList = std::unique_ptr<ITEMIDLIST, ItemListFree>;

bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

// The boxes are the options' only store. They are disabled during a batch, so
// the options read when it starts hold for every one of its files.
joyvert::JobOptions ReadOptions() {
    joyvert::JobOptions options;
    options.patch.swapPorts = IsChecked(g_hChkSwap);
    options.patch.fixChecksum = IsChecked(g_hChkChecksum);
    options.backup = IsChecked(g_hChkBackup);
    return options;
}

// Appends whole lines, each already ending in its break.
void AppendToLog(const std::wstring& terminatedLines) {
    if (g_hLog == nullptr) return;
    const int end = GetWindowTextLengthW(g_hLog);
    SendMessageW(g_hLog, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
    SendMessageW(g_hLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(terminatedLines.c_str()));
}

void LogLine(const std::wstring& line) {
    // Line and break go in together, so no line ever stands without its break.
    std::wstring terminated;
    terminated.reserve(line.size() + 2);
    terminated += line;
    terminated += L"\r\n";
    AppendToLog(terminated);
}

bool ConfirmPatch(HWND owner, const std::wstring& target, std::uint32_t count) {
    const std::wstring text = joyvert::ConfirmationText(target, count, ReadOptions());
    g_inDialog = true;
    const int answer =
        MessageBoxW(owner, text.c_str(), joyvert::kConfirmCaption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    g_inDialog = false;
    return answer == IDYES;
}

// Worker side: the line waits for the window's drain timer. A posted message
// per line, or per batch of lines, would come before the user's own input
// in the window's queue and could hold a click or Alt+F4 back to the end of
// the batch; a timer comes only when nothing else waits.
void QueueLine(std::wstring line) {
    const std::lock_guard<std::mutex> hold(g_batch.lock);
    g_batch.lines.push_back(std::move(line));
}

void WorkerMain(HWND window, const std::vector<joyvert::BatchItem>& items, const joyvert::JobOptions& options) {
    std::uintmax_t left = 0;
    WPARAM failed = 0;
    try {
        left = joyvert::RunBatch(
            items, options, [] { return g_batch.stop.load(); },
            [](std::wstring line) { QueueLine(std::move(line)); }, &g_batch.progress);
    } catch (const std::exception& e) {
        failed = 1;
        try {
            const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
            QueueLine(L"[ERROR] Stopped: " +
                                  (memory ? std::wstring(L"not enough memory") : joyvert::Utf8ToWide(e.what())));
        } catch (...) {
            // No memory even for the line: the batch still ends, without it.
        }
    } catch (...) {
        failed = 1;
    }
    PostMessageW(window, WM_APP_BATCH_END, failed, static_cast<LPARAM>(left));
}

// Window side: everything the worker has reported so far, in one append.
void DrainLines() {
    std::vector<std::wstring> lines;
    {
        const std::lock_guard<std::mutex> hold(g_batch.lock);
        lines.swap(g_batch.lines);
    }
    if (lines.empty()) return;
    std::wstring text;
    std::size_t size = 0;
    for (const std::wstring& line : lines) size += line.size() + 2;
    text.reserve(size);
    for (const std::wstring& line : lines) {
        text += line;
        text += L"\r\n";
    }
    AppendToLog(text);
}

void ShowTitle(HWND window, const std::wstring& title) {
    if (title == g_batch.title) return;
    g_batch.title = title;
    SetWindowTextW(window, title.c_str());
}

void ShowBatchProgress(HWND window) {
    ShowTitle(window, joyvert::BatchProgressTitle(g_batch.progress.done.load(), g_batch.count.Found(),
                                                  g_batch.count.Finished()));
}

void EnableBatchControls(HWND window, bool enable) {
    for (int id : kBatchControls) EnableWindow(GetDlgItem(window, id), enable ? TRUE : FALSE);
}

void StartBatch(HWND window, const std::wstring& openingLine, std::vector<joyvert::BatchItem> items) {
    const joyvert::JobOptions options = ReadOptions();
    LogLine(openingLine);
    EnableBatchControls(window, false);
    g_batch.stop = false;
    g_batch.running = true;
    for (std::atomic<std::uintmax_t>* n : {&g_batch.progress.done, &g_batch.progress.patched,
                                           &g_batch.progress.unchanged, &g_batch.progress.skipped,
                                           &g_batch.progress.errors})
        n->store(0);
    std::vector<joyvert::CountedPath> counted;
    for (const joyvert::BatchItem& item : items) counted.push_back({item.path, item.isFolder});
    g_batch.count.Start(std::move(counted));
    ShowBatchProgress(window);
    SetTimer(window, kDrainTimer, kDrainMilliseconds, nullptr);
    try {
        g_batch.worker =
            std::thread([window, items = std::move(items), options] { WorkerMain(window, items, options); });
    } catch (...) {
        g_batch.running = false;
        KillTimer(window, kDrainTimer);
        g_batch.count.Stop();
        ShowTitle(window, kWindowTitle);
        EnableBatchControls(window, true);
        throw;
    }
}

void OnBatchEnd(HWND window, bool failed, std::uintmax_t left) {
    if (g_batch.worker.joinable()) g_batch.worker.join();
    g_batch.running = false;
    KillTimer(window, kDrainTimer);
    g_batch.count.Stop();
    DrainLines();
    // A batch that stopped on an error has said so in its last line. One that
    // ran to its end sums itself up first, so that errors are seen without scrolling.
    if (!failed && left == 0) {
        const joyvert::BatchProgress& p = g_batch.progress;
        LogLine(joyvert::BatchTotalsLine(p.patched.load(), p.unchanged.load(), p.skipped.load(), p.errors.load()));
    }
    if (!failed) LogLine(left > 0 ? joyvert::StoppedLine(left) : std::wstring(joyvert::kBatchClosingLine));
    ShowTitle(window, kWindowTitle);
    EnableBatchControls(window, true);
    if (g_batch.closeWhenDone) DestroyWindow(window);
}

void StartSingleFile(HWND window, const std::filesystem::path& file) {
    StartBatch(window, joyvert::kSingleFileOpeningLine, {joyvert::BatchItem{file, false}});
}

void StartFolder(HWND window, const std::wstring& folder) {
    StartBatch(window, joyvert::FolderOpeningLine(folder), {joyvert::BatchItem{std::filesystem::path(folder), true}});
}

void OnSelectFiles(HWND owner) {
    if (g_batch.running) return;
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
    g_inDialog = true;
    const BOOL chosen = GetOpenFileNameW(&request);
    g_inDialog = false;
    if (!chosen) return;

    const joyvert::FileSelection selection = joyvert::ParseFileSelection(buffer, kSelectionChars);
    if (selection.first.empty()) return;
    if (!selection.Multiple()) {
        if (!ConfirmPatch(owner, joyvert::SelectedFileName(selection.first), 1)) return;
        StartSingleFile(owner, joyvert::SelectedPath(selection.first));
        return;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(selection.names.size());
    if (!ConfirmPatch(owner, selection.first, count)) return;
    std::vector<joyvert::BatchItem> files;
    files.reserve(selection.names.size());
    for (const std::wstring& name : selection.names) {
        files.push_back({joyvert::JoinSelected(selection.first, name), false});
    }
    StartBatch(owner, joyvert::FileListOpeningLine(selection.names.size()), std::move(files));
}

void OnSelectFolder(HWND owner) {
    if (g_batch.running) return;
    BROWSEINFOW request{};
    request.hwndOwner = owner;
    request.lpszTitle = kFolderDialogTitle;
    request.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    g_inDialog = true;
    const ItemList list(SHBrowseForFolderW(&request));
    g_inDialog = false;
    if (!list) return;

    wchar_t folder[MAX_PATH];
    folder[0] = L'\0';
    if (!SHGetPathFromIDListW(list.get(), folder)) return;
    if (!ConfirmPatch(owner, folder, 0)) return;
    StartFolder(owner, folder);
}

// The dropped paths in the order given; none while a batch runs or a dialog is open.
std::vector<std::filesystem::path> DroppedItems(HDROP drop) {
    // The drop's memory is the receiver's to free, whichever way this ends.
    struct Finish {
        HDROP drop;
        ~Finish() { DragFinish(drop); }
    } finish{drop};
    std::vector<std::filesystem::path> items;
    if (g_batch.running || g_inDialog) return items;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        std::wstring name(static_cast<std::size_t>(length) + 1, L'\0');
        name.resize(DragQueryFileW(drop, i, &name[0], length + 1));
        if (!name.empty()) items.emplace_back(name);
    }
    return items;
}

// Dropped items are handled as the buttons handle their choices: one file as
// one file, several as a file list, one folder as a folder batch. A mix (or
// several folders) goes under the file list's prompt and opening line, which
// name the count: each file taken and each folder walked, in the order dropped;
// when that makes one file only, it is the one-file case.
void OnDropFiles(HWND window, HDROP drop) {
    std::vector<std::filesystem::path> items = DroppedItems(drop);
    if (items.empty()) return;

    std::vector<joyvert::BatchItem> batch;
    batch.reserve(items.size());
    bool anyFolder = false;
    for (const std::filesystem::path& item : items) {
        std::error_code error;
        const bool isFolder = std::filesystem::is_directory(item, error);
        anyFolder = anyFolder || isFolder;
        batch.push_back({item, isFolder});
    }
    if (batch.size() == 1) {
        if (anyFolder) {
            const std::wstring folder = items.front().wstring();
            if (ConfirmPatch(window, folder, 0)) StartFolder(window, folder);
        } else if (ConfirmPatch(window, joyvert::DisplayName(items.front()), 1)) {
            StartSingleFile(window, items.front());
        }
        return;
    }
    std::wstring target = joyvert::SharedFolder(items).wstring();
    if (target.empty()) target = items.front().parent_path().wstring();  // on different drives
    // The folders are walked once now for the count the prompt names, and
    // again by the batch, which takes their files as it finds them.
    const std::uintmax_t count = anyFolder ? joyvert::CountBatchFiles(batch) : batch.size();
    if (count == 1) {
        // The prompt names a lone file itself, as for a single chosen file.
        std::filesystem::path only;
        joyvert::ForEachBatchFile(batch, [&only](const std::filesystem::path& file) { only = file; });
        if (!only.empty() && ConfirmPatch(window, joyvert::DisplayName(only), 1)) StartSingleFile(window, only);
        return;
    }
    if (!ConfirmPatch(window, target, static_cast<std::uint32_t>(count))) return;
    StartBatch(window, joyvert::FileListOpeningLine(static_cast<std::size_t>(count)), std::move(batch));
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

    // Without a limit of its own the pane keeps the default one (some 30,000
    // characters) and silently drops what would pass it: a few hundred lines.
    if (g_hLog != nullptr) SendMessageW(g_hLog, EM_SETLIMITTEXT, 0, 0);

    for (HWND control : {selectFiles, scanFolder, g_hChkSwap, g_hChkChecksum, g_hChkBackup, g_hLog}) {
        if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(g_hFont), TRUE);
    }
    DragAcceptFiles(window, TRUE);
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
            case WM_DROPFILES:
                OnDropFiles(window, reinterpret_cast<HDROP>(wParam));
                return 0;
            case WM_TIMER:
                if (wParam != kDrainTimer) break;
                DrainLines();
                // A tick already queued when the batch ended must not bring its title back.
                if (g_batch.running) ShowBatchProgress(window);
                return 0;
            case WM_APP_BATCH_END:
                OnBatchEnd(window, wParam != 0, static_cast<std::uintmax_t>(lParam));
                return 0;
            case WM_CLOSE:
                // Closing waits for the file in hand; the batch's end then closes the window.
                if (g_batch.running) {
                    g_batch.stop = true;
                    g_batch.closeWhenDone = true;
                    return 0;
                }
                break;
            case WM_ENDSESSION:
                // The session ends and the process with it once this returns:
                // the file in hand is finished first, no other is started.
                if (wParam != FALSE && g_batch.worker.joinable()) {
                    g_batch.stop = true;
                    g_batch.worker.join();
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
    // Only if the window went without its batch's end (the loop broke on an
    // error): the file in hand is still finished before the process leaves.
    if (g_batch.worker.joinable()) {
        g_batch.stop = true;
        g_batch.worker.join();
    }
    CoUninitialize();
    return 0;
}
