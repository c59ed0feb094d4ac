// Links, junction-like folder links, long paths and file identity on Windows,
// where the standard library sees a link as what it points to. Run under
// Wine, whose CreateSymbolicLinkW makes nothing: there the links are made as
// the host's own, which Wine shows to programs as Windows shows its links.
#ifdef _WIN32

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "jobs/patch_file.h"
#include "jobs/fs/rom_walk.h"
#include "jobs/fs/win_fs.h"
#include "job_fixture.h"
#include "rom_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using joyvert::win::FactsOf;
using joyvert::win::FileFacts;
using joyvert::win::FinalPath;
using joyvert::win::LongPath;
using joyvert::win::NameState;
using joyvert::win::StateOfName;
using testfs::TempDir;

namespace {

using WineUnixName = char*(__cdecl*)(const wchar_t*);
using WineDosName = wchar_t*(__cdecl*)(const char*);

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name") != nullptr; }

// Whether anything stands under a name, without touching it. Wine answers a
// dangling link with "no more files" rather than "not found".
bool Listed(const fs::path& name) {
    WIN32_FIND_DATAW data{};
    HANDLE found = FindFirstFileExW(name.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (found != INVALID_HANDLE_VALUE) FindClose(found);
    return found != INVALID_HANDLE_VALUE || GetLastError() == ERROR_NO_MORE_FILES;
}

// Runs a program of the host, name given as a host path, with arguments
// already quoted; then waits until listed(name) is want, since Wine does not
// wait for a host program.
void RunOnHost(const char* program, const std::wstring& arguments, const fs::path& name, bool want) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto toDos = reinterpret_cast<WineDosName>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    wchar_t* exe = toDos(program);
    ASSERT_NE(exe, nullptr);
    std::wstring command = fs::path(program).filename().wstring() + L" " + arguments;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &process);
    HeapFree(GetProcessHeap(), 0, exe);
    ASSERT_TRUE(started);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int tries = 0; tries < 500 && Listed(name) != want; ++tries) Sleep(10);
    ASSERT_EQ(Listed(name), want) << name;
}

std::wstring HostPath(const fs::path& path) {
    auto toUnix = reinterpret_cast<WineUnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unixPath = toUnix(fs::absolute(path).c_str());
    const std::wstring text = unixPath != nullptr ? fs::path(unixPath).wstring() : std::wstring();
    HeapFree(GetProcessHeap(), 0, unixPath);
    return L"\"" + text + L"\"";
}

// Links made by a test, removed before its folder is (the standard library's
// remove_all would follow a folder link, and loops on one under Wine).
class Links {
public:
    ~Links() {
        for (const fs::path& link : made_) {
            if (UnderWine()) {
                RunOnHost("/bin/rm", L"-f " + HostPath(link), link, false);
            } else if (!DeleteFileW(link.c_str())) {
                RemoveDirectoryW(link.c_str());
            }
        }
    }

    // A link at link leading to target (as written, relative to the link's folder).
    void Make(const fs::path& target, const fs::path& link, bool folder) {
        made_.push_back(link);
        if (!UnderWine()) {
            ASSERT_TRUE(CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                            (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
                << link;
            return;
        }
        // Wine's CreateSymbolicLinkW makes nothing; a host link is what Wine shows as one.
        RunOnHost("/bin/ln", L"-s \"" + fs::path(target.generic_string()).wstring() + L"\" " + HostPath(link), link,
                  true);
    }

private:
    std::vector<fs::path> made_;
};

void WriteLong(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    HANDLE h = CreateFileW(LongPath(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << p;
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    ASSERT_EQ(written, bytes.size());
}

std::vector<std::uint8_t> ReadLong(const fs::path& p) {
    std::vector<std::uint8_t> bytes;
    HANDLE h = CreateFileW(LongPath(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    std::uint8_t buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(h);
    return bytes;
}

std::vector<std::uint8_t> PortRom(std::uint8_t reg) {
    auto rom = testrom::MakeRom(0x400);
    testrom::PutRef(rom, 0x200, reg);
    testrom::StoreCorrectChecksum(rom);
    return rom;
}

std::multiset<fs::path> Walk(const fs::path& root) {
    std::multiset<fs::path> seen;
    joyvert::WalkRomFiles(
        root, [&](const fs::path& p, const joyvert::FolderEntry&) { seen.insert(p.lexically_relative(root)); },
        [&](const fs::path& folder, const std::error_code& ec) { ADD_FAILURE() << folder << ": " << ec.message(); });
    return seen;
}

fs::path Real(const fs::path& p) {
    fs::path real;
    std::string why;
    EXPECT_TRUE(FinalPath(p, real, why)) << p << ": " << why;
    return real;
}

}  // namespace

TEST(WindowsLinks, WalkEntersNoFolderLinkAndTakesFileLinks) {
    TempDir dir;
    Links links;
    const fs::path root = dir / "roms";
    fs::create_directories(root / "real");
    fs::create_directories(root / "sub");
    testfs::WriteFile(root / "real" / "r.bin", {1});
    testfs::WriteFile(root / "sub" / "s.md", {1});
    links.Make("real", root / "genesis", true);      // a front end's second name for a folder
    links.Make(".", root / "sub" / "self", true);   // a link to the folder it is in
    links.Make("..", root / "sub" / "up.bin", true);
    links.Make("real/r.bin", root / "link.bin", false);
    links.Make("nowhere.bin", root / "dangling.bin", false);

    const std::multiset<fs::path> want = {fs::path("real") / "r.bin", fs::path("sub") / "s.md", "link.bin"};
    EXPECT_EQ(Walk(root), want);
}

TEST(WindowsLinks, FileLinkKeepsItsLinkAndItsTargetIsPatched) {
    TempDir dir;
    Links links;
    fs::create_directories(dir / "real");
    const auto original = PortRom(0x03);
    testfs::WriteFile(dir / "real" / "t.bin", original);
    links.Make("real/t.bin", dir / "link.bin", false);
    const fs::path target = Real(dir / "real" / "t.bin");

    const joyvert::FileReport report = joyvert::PatchFile(dir / "link.bin", testjob::kAllOn);

    ASSERT_EQ(report.outcome, joyvert::Outcome::Ok) << report.systemError;
    EXPECT_EQ(report.path, dir / "link.bin");
    EXPECT_EQ(Real(dir / "link.bin"), target);  // still a link, to the same file
    EXPECT_EQ(testfs::ReadFile(dir / "real" / "t.bin"), PortRom(0x05));
    EXPECT_EQ(testfs::ReadFile(dir / "link.bin.bak"), original);  // beside the link, as on Linux
    std::string why;
    EXPECT_EQ(StateOfName(dir / "real" / "t.bin.bak", why), NameState::Free);
}

TEST(WindowsLinks, EveryEntryUnderTheBackupNameCountsAsTaken) {
    TempDir dir;
    Links links;
    fs::create_directories(dir / "folder");
    testfs::WriteFile(dir / "file", {7});
    links.Make("folder", dir / "folder-link", true);
    links.Make("nowhere", dir / "dangling", false);
    const std::pair<const char*, NameState> cases[] = {
        {"missing", NameState::Free},     {"file", NameState::File},         {"folder", NameState::Other},
        {"folder-link", NameState::Other}, {"dangling", NameState::Other},
    };
    for (const auto& [name, state] : cases) {
        SCOPED_TRACE(name);
        std::string why;
        EXPECT_EQ(StateOfName(dir / name, why), state);
    }
    std::string why;
    EXPECT_EQ(StateOfName(dir / "missing", why), NameState::Free);  // the probe left nothing behind
}

TEST(WindowsLinks, DanglingBackupLinkIsNeverReplaced) {
    TempDir dir;
    Links links;
    testfs::WriteFile(dir / "g.bin", PortRom(0x09));
    links.Make("nowhere", dir / "g.bin.bak", false);

    const joyvert::FileReport report = joyvert::PatchFile(dir / "g.bin", testjob::kAllOn);

    // No backup could be made, so the file is not touched.
    EXPECT_EQ(report.outcome, joyvert::Outcome::BackupError);
    EXPECT_EQ(testfs::ReadFile(dir / "g.bin"), PortRom(0x09));
    std::string why;
    EXPECT_EQ(StateOfName(dir / "g.bin.bak", why), NameState::Other);  // still the dangling link
    EXPECT_FALSE(fs::exists(dir / "g.bin.bak"));
}

TEST(WindowsLinks, PathsPastTheLimitAreWalkedAndPatched) {
    TempDir dir;
    fs::path deep = dir.path();
    for (int level = 0; level < 3; ++level) {
        deep /= std::wstring(100, static_cast<wchar_t>(L'a' + level));
        ASSERT_TRUE(CreateDirectoryW(LongPath(deep).c_str(), nullptr)) << GetLastError();
    }
    const fs::path rom = deep / "g.bin";
    ASSERT_GT(rom.native().size(), 300u);
    WriteLong(rom, PortRom(0x0B));

    EXPECT_EQ(Walk(dir.path()).size(), 1u);
    const joyvert::FileReport report = joyvert::PatchFile(rom, testjob::kAllOn);

    ASSERT_EQ(report.outcome, joyvert::Outcome::Ok) << report.systemError;
    EXPECT_EQ(ReadLong(rom), PortRom(0x09));
    EXPECT_EQ(ReadLong(testjob::Bak(rom)), PortRom(0x0B));
}

TEST(WindowsLinks, OneFileUnderTwoSpellingsIsOneIdentity) {
    TempDir dir;
    testfs::WriteFile(dir / "Game.bin", {1});
    testfs::WriteFile(dir / "other.bin", {1});
    FileFacts a, b, c;
    ASSERT_TRUE(FactsOf(dir / "Game.bin", a));
    ASSERT_TRUE(FactsOf(dir / "GAME.BIN", b));
    ASSERT_TRUE(FactsOf(dir / "other.bin", c));
    EXPECT_EQ(std::make_pair(a.volume, a.index), std::make_pair(b.volume, b.index));
    EXPECT_NE(std::make_pair(a.volume, a.index), std::make_pair(c.volume, c.index));
}

TEST(WindowsLinks, LongFormsOfPaths) {
    const std::wstring cwd = fs::current_path().wstring();
    EXPECT_EQ(LongPath(L"C:\\a\\..\\b/c.bin"), L"\\\\?\\C:\\b\\c.bin");
    EXPECT_EQ(LongPath(L"\\\\server\\share\\x.bin"), L"\\\\?\\UNC\\server\\share\\x.bin");
    EXPECT_EQ(LongPath(L"\\\\?\\C:\\kept\\as.is"), L"\\\\?\\C:\\kept\\as.is");
    EXPECT_EQ(LongPath(L"rel.bin"), L"\\\\?\\" + (fs::path(cwd) / L"rel.bin").wstring());
    EXPECT_EQ(joyvert::win::ShortForm(L"\\\\?\\UNC\\server\\share\\x.bin"), fs::path(L"\\\\server\\share\\x.bin"));
    EXPECT_EQ(joyvert::win::ShortForm(L"\\\\?\\C:\\x.bin"), fs::path(L"C:\\x.bin"));
}

#endif
