// Test-only reader for the Windows program's end-to-end tests. It runs in the
// same Wine prefix and only looks: it finds windows, reads their texts, check
// states, styles and places, and prints them as UTF-8, one fact a line. The
// driver does every click and key press itself, as a user would.
//
//   probe main                     the main window and its controls
//   probe log                      the log pane's text, exactly
//   probe checks                   the three option boxes: 1 checked, 0 not
//   probe wait TITLE SECONDS       waits for a visible top-level window with that title
//   probe gone TITLE SECONDS       waits until no such window is left
//   probe dialog TITLE             that window: place, and each child's id, class, style,
//                                  extended style, place in the client area and on the screen,
//                                  visibility and text
//   probe prompt                   the confirmation prompt: its owner, text, icon, and each
//                                  button's id, centre on the screen, default flag and text
//   probe tree TITLE               the selected item of the tree view in that window: the
//                                  labels from the root down to it, one a line, and whether
//                                  it is expanded
//   probe watch SECONDS            follows a running batch until its last line: every tenth
//                                  of a second, whether the window answered WM_NULL within a
//                                  second and how long it took, which of the two buttons and
//                                  three boxes are enabled, how many lines the log holds, the
//                                  window's title and the log's last line
//   probe hook DLL SECONDS         sets DLL's LogAtCloseHook as a hook on every window, prints
//                                  "hooked", and keeps it until the main window is gone
#include <windows.h>
#include <commctrl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

void Print(const std::string& s) {
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
}

// Texts are printed with \r, \n and \ escaped, so that one fact stays on one line.
std::string Escaped(const std::wstring& w) {
    std::string out;
    for (char c : Utf8(w)) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// A control's text, asked for with WM_GETTEXT, which crosses the process
// boundary. The owner answers only between messages; should it stop answering,
// the probe gives up after timeoutMs and fails rather than hang.
std::wstring Text(HWND window, UINT timeoutMs = 5000) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, timeoutMs, &length)) {
        std::fprintf(stderr, "probe: window does not answer\n");
        std::exit(3);
    }
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_NORMAL,
                             timeoutMs, &got)) {
        std::fprintf(stderr, "probe: window does not answer\n");
        std::exit(3);
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

// A top-level window's title, read without a message to its owner (which
// may be busy), as GetWindowTextW does for windows of other processes.
std::wstring Title(HWND window) {
    wchar_t title[512] = L"";
    GetWindowTextW(window, title, 512);
    return title;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[256] = L"";
    GetClassNameW(window, name, 256);
    return name;
}

std::wstring Wide(const char* utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
    w.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
    return w;
}

struct Search {
    std::wstring title;
    HWND found;
};

BOOL CALLBACK MatchTitle(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<Search*>(lParam);
    if (IsWindowVisible(window) && Title(window) == search->title) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindTopLevel(const std::wstring& title) {
    Search search{title, nullptr};
    EnumWindows(MatchTitle, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitTopLevel(const std::wstring& title, double seconds) {
    const DWORD deadline = GetTickCount() + static_cast<DWORD>(seconds * 1000);
    for (;;) {
        if (HWND window = FindTopLevel(title)) return window;
        if (static_cast<LONG>(GetTickCount() - deadline) > 0) return nullptr;
        Sleep(100);
    }
}

HWND MainWindow() { return FindWindowW(L"JoyvertWindow", nullptr); }

void PrintRect(const char* what, HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    std::printf("%s %ld %ld %ld %ld\n", what, r.left, r.top, r.right - r.left, r.bottom - r.top);
}

BOOL CALLBACK PrintChild(HWND child, LPARAM lParam) {
    const HWND parent = reinterpret_cast<HWND>(lParam);
    if (GetParent(child) != parent) return TRUE;  // direct children only
    RECT r;
    GetWindowRect(child, &r);
    POINT topLeft{r.left, r.top};
    ScreenToClient(parent, &topLeft);
    std::printf("child %d %s %lu %lu %ld %ld %ld %ld %ld %ld %d ", GetDlgCtrlID(child), Utf8(ClassOf(child)).c_str(),
                static_cast<unsigned long>(GetWindowLongW(child, GWL_STYLE)),
                static_cast<unsigned long>(GetWindowLongW(child, GWL_EXSTYLE)), topLeft.x, topLeft.y,
                r.right - r.left, r.bottom - r.top, r.left, r.top, IsWindowVisible(child) ? 1 : 0);
    Print(Escaped(Text(child)) + "\n");
    return TRUE;
}

void PrintWindow(HWND window) {
    Print("title " + Escaped(Title(window)) + "\n");
    std::printf("class %s\n", Utf8(ClassOf(window)).c_str());
    std::printf("style %lu\n", static_cast<unsigned long>(GetWindowLongW(window, GWL_STYLE)));
    PrintRect("rect", window);
    RECT client;
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    std::printf("client %ld %ld %ld %ld\n", origin.x, origin.y, client.right, client.bottom);
    std::printf("enabled %d\n", IsWindowEnabled(window) ? 1 : 0);
    std::fflush(stdout);
    EnumChildWindows(window, PrintChild, reinterpret_cast<LPARAM>(window));
}

// Tree-view items can only be read through memory of the process that owns
// the control, so the record and its text buffer are placed there.
class RemoteItemReader {
public:
    explicit RemoteItemReader(HWND tree) : tree_(tree) {
        DWORD pid = 0;
        GetWindowThreadProcessId(tree, &pid);
        process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (process_ != nullptr) {
            memory_ = VirtualAllocEx(process_, nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        }
    }
    ~RemoteItemReader() {
        if (memory_ != nullptr) VirtualFreeEx(process_, memory_, 0, MEM_RELEASE);
        if (process_ != nullptr) CloseHandle(process_);
    }
    bool Ok() const { return memory_ != nullptr; }

    std::wstring Label(HTREEITEM item) {
        auto* base = static_cast<char*>(memory_);
        TVITEMW record{};
        record.mask = TVIF_TEXT | TVIF_HANDLE;
        record.hItem = item;
        record.pszText = reinterpret_cast<wchar_t*>(base + sizeof(TVITEMW));
        record.cchTextMax = kTextChars;
        WriteProcessMemory(process_, base, &record, sizeof record, nullptr);
        SendMessageW(tree_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(base));
        std::vector<wchar_t> text(kTextChars + 1, L'\0');
        ReadProcessMemory(process_, base + sizeof(TVITEMW), text.data(), kTextChars * sizeof(wchar_t), nullptr);
        return text.data();
    }

private:
    static constexpr int kTextChars = 512;
    static constexpr SIZE_T kSize = sizeof(TVITEMW) + (kTextChars + 1) * sizeof(wchar_t);
    HWND tree_;
    HANDLE process_ = nullptr;
    void* memory_ = nullptr;
};

int Fail(const char* why) {
    std::fprintf(stderr, "probe: %s\n", why);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);  // texts are printed byte for byte
    if (argc < 2) return Fail("no command");
    const std::string command = argv[1];
    if (command == "main" || command == "log" || command == "checks") {
        const HWND main = MainWindow();
        if (main == nullptr) return Fail("no main window");
        if (command == "main") {
            PrintWindow(main);
        } else if (command == "log") {
            Print(Utf8(Text(GetDlgItem(main, 1001))));
        } else {
            for (int id = 1004; id <= 1006; ++id) {
                std::printf("%d\n", static_cast<int>(SendMessageW(GetDlgItem(main, id), BM_GETCHECK, 0, 0)));
            }
        }
        return 0;
    }
    if (command == "wait" || command == "gone") {
        if (argc < 4) return Fail("wait|gone TITLE SECONDS");
        const std::wstring title = Wide(argv[2]);
        const double seconds = std::atof(argv[3]);
        if (command == "wait") {
            const HWND window = WaitTopLevel(title, seconds);
            if (window == nullptr) return Fail("window did not appear");
            PrintWindow(window);
            return 0;
        }
        const DWORD deadline = GetTickCount() + static_cast<DWORD>(seconds * 1000);
        while (FindTopLevel(title) != nullptr) {
            if (static_cast<LONG>(GetTickCount() - deadline) > 0) return Fail("window is still there");
            Sleep(100);
        }
        return 0;
    }
    if (command == "dialog") {
        if (argc < 3) return Fail("dialog TITLE");
        const HWND window = FindTopLevel(Wide(argv[2]));
        if (window == nullptr) return Fail("no such window");
        PrintWindow(window);
        return 0;
    }
    if (command == "tree") {
        if (argc < 3) return Fail("tree TITLE");
        const HWND window = FindTopLevel(Wide(argv[2]));
        if (window == nullptr) return Fail("no such window");
        const HWND tree = FindWindowExW(window, nullptr, L"SysTreeView32", nullptr);
        if (tree == nullptr) return Fail("no tree view");
        RemoteItemReader reader(tree);
        if (!reader.Ok()) return Fail("cannot read the tree view");
        std::vector<std::wstring> labels;
        auto item = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        const bool expanded =
            item != nullptr && (SendMessageW(tree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_EXPANDED) &
                                TVIS_EXPANDED) != 0;
        while (item != nullptr) {
            labels.insert(labels.begin(), reader.Label(item));
            item = reinterpret_cast<HTREEITEM>(
                SendMessageW(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(item)));
        }
        for (const std::wstring& label : labels) Print("item " + Escaped(label) + "\n");
        std::printf("expanded %d\n", expanded ? 1 : 0);
        return 0;
    }
    if (command == "watch") {
        if (argc < 3) return Fail("watch SECONDS");
        const HWND main = MainWindow();
        if (main == nullptr) return Fail("no main window");
        const HWND log = GetDlgItem(main, 1001);
        const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::atof(argv[2]) * 1000);
        for (;;) {
            const DWORD start = GetTickCount();
            DWORD_PTR ignored = 0;
            const bool answered =
                SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &ignored) != 0;
            const DWORD took = GetTickCount() - start;
            // The controls before the text: a control seen enabled means the batch
            // had ended, so the text read after it must hold the last line.
            std::string enabled;
            for (int id = 1002; id <= 1006; ++id) enabled += IsWindowEnabled(GetDlgItem(main, id)) ? '1' : '0';
            const std::wstring text = Text(log);
            std::size_t lines = 0;
            for (std::size_t at = text.find(L"\r\n"); at != std::wstring::npos; at = text.find(L"\r\n", at + 2)) {
                ++lines;
            }
            std::wstring last = text;
            if (last.size() >= 2 && last.compare(last.size() - 2, 2, L"\r\n") == 0) last.resize(last.size() - 2);
            const std::size_t cut = last.rfind(L"\r\n");
            if (cut != std::wstring::npos) last = last.substr(cut + 2);
            std::printf("sample %d %lu %s %zu ", answered ? 1 : 0, static_cast<unsigned long>(took),
                        enabled.c_str(), lines);
            // The title, then a tab (no title or line holds one), then the last line.
            Print(Escaped(Title(main)) + "\t" + Escaped(last) + "\n");
            if (last == L"--- Done ---" || last.rfind(L"--- Stopped", 0) == 0) return 0;
            if (static_cast<LONG>(GetTickCount() - deadline) > 0) return Fail("the batch did not end");
            Sleep(100);
        }
    }
    if (command == "hook") {
        if (argc < 4) return Fail("hook DLL SECONDS");
        const HMODULE library = LoadLibraryW(Wide(argv[2]).c_str());
        if (library == nullptr) return Fail("cannot load the hook library");
        // Through void*: the exported symbol is the hook procedure itself.
        const auto proc =
            reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(library, "LogAtCloseHook")));
        if (proc == nullptr) return Fail("no LogAtCloseHook in the library");
        const HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, proc, library, 0);
        if (hook == nullptr) return Fail("cannot set the hook");
        Print("hooked\n");
        const DWORD deadline = GetTickCount() + static_cast<DWORD>(std::atof(argv[3]) * 1000);
        while (MainWindow() != nullptr && static_cast<LONG>(GetTickCount() - deadline) <= 0) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            Sleep(50);
        }
        UnhookWindowsHookEx(hook);
        return 0;
    }
    if (command == "prompt") {
        const HWND box = FindTopLevel(L"Confirm Patch");
        if (box == nullptr) return Fail("no prompt");
        std::printf("owner %d\n", GetWindow(box, GW_OWNER) == MainWindow() ? 1 : 0);
        // The message text is the box's static control 0xFFFF.
        Print("text " + Escaped(Text(GetDlgItem(box, 0xFFFF))) + "\n");
        for (int id : {IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO}) {
            if (HWND button = GetDlgItem(box, id)) {
                RECT r;
                GetWindowRect(button, &r);
                const bool isDefault = (GetWindowLongW(button, GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON;
                std::printf("button %d %ld %ld %d ", id, (r.left + r.right) / 2, (r.top + r.bottom) / 2,
                            isDefault ? 1 : 0);
                Print(Escaped(Text(button)) + "\n");
            }
        }
        // The icon sits in static control 0x440 when the box has one.
        std::printf("icon %d\n", GetDlgItem(box, 0x440) != nullptr ? 1 : 0);
        return 0;
    }
    return Fail("unknown command");
}
