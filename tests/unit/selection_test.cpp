/*
 * Checks how the text of a file choice becomes paths and short names. ParseFileSelection splits a
 * buffer of NUL-ended strings into first and names; with several files, first is the folder and
 * each name can be joined to it by JoinSelected. SelectedFileName and SharedFolder go the other
 * way, from full paths to a bare name or a common folder. Most expected paths are built with the
 * platform's own separator, and rows with drive letters that go through path functions are kept to
 * Windows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jobs/selection.h"
#include "jobs/text/text.h"

namespace fs = std::filesystem;
using joyvert::FileSelection;
using joyvert::JoinSelected;
using joyvert::ParseFileSelection;
using joyvert::SelectedFileName;

namespace {

// A string and not a single wchar_t, because kSep + L"roms" with a character would be pointer
// arithmetic instead of joining text.
const std::wstring kSep(1, static_cast<wchar_t>(fs::path::preferred_separator));

// The buffer as the dialog leaves it: each string and its NUL, one more NUL,
// then whatever the rest of the buffer held before.
std::wstring DialogBuffer(const std::vector<std::wstring>& strings, std::size_t capacity = 256) {
    std::wstring buffer;
    for (const std::wstring& s : strings) {
        buffer += s;
        buffer.push_back(L'\0');
    }
    buffer.push_back(L'\0');
    // The filler is x and not NUL, so a parser that runs past the closing double NUL returns a
    // visible false name. For the single string C:\R, 4 characters and 2 NULs are followed by 250
    // of them. A buffer already longer than capacity is left whole.
    if (buffer.size() < capacity) buffer.append(capacity - buffer.size(), L'x');
    return buffer;
}

// The size is passed in wchar_t units, not in bytes.
FileSelection Parse(const std::wstring& buffer) { return ParseFileSelection(buffer.data(), buffer.size()); }

}  // namespace

TEST(FileSelection, SingleAndMultipleForms) {
    const std::wstring emoji = L"pad \U0001F3AE";  // two UTF-16 units where wchar_t is 16 bits
    struct Case {
        const char* what;
        std::vector<std::wstring> buffer;
        std::wstring first;
        // Empty for a single file, whose full path is then in first. Otherwise the names keep the
        // buffer's order: b.bin stays ahead of a.md.
        std::vector<std::wstring> names;
    } cases[] = {
        {"one file", {L"C:\\Roms\\game.bin"}, L"C:\\Roms\\game.bin", {}},
        {"one file with spaces", {L"C:\\My Roms\\Sonic 2 (W).md"}, L"C:\\My Roms\\Sonic 2 (W).md", {}},
        {"one non-Latin name", {L"C:\\\u30b2\u30fc\u30e0\\\u00e9t\u00e9.bin"}, L"C:\\\u30b2\u30fc\u30e0\\\u00e9t\u00e9.bin", {}},
        {"three files", {L"C:\\Roms", L"b.bin", L"a.md", L"c.gen"}, L"C:\\Roms", {L"b.bin", L"a.md", L"c.gen"}},
        {"drive root", {L"C:\\", L"a.bin", L"b.bin"}, L"C:\\", {L"a.bin", L"b.bin"}},
        {"spaces and non-Latin", {L"D:\\\u0420\u043e\u043c\u044b", L"x y.bin", emoji + L".smd"},
         L"D:\\\u0420\u043e\u043c\u044b", {L"x y.bin", emoji + L".smd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FileSelection s = Parse(DialogBuffer(c.buffer));
        EXPECT_EQ(s.first, c.first);
        EXPECT_EQ(s.names, c.names);
        // Multiple depends on whether any names follow the first string, not on what that string
        // looks like.
        EXPECT_EQ(s.Multiple(), !c.names.empty());
    }
}

TEST(FileSelection, NeverReadsPastTheBuffer) {
    // No terminators at all: the first string is the whole buffer.
    const std::wstring unterminated(8, L'a');
    FileSelection s = ParseFileSelection(unterminated.data(), unterminated.size());
    EXPECT_EQ(s.first, unterminated);
    EXPECT_FALSE(s.Multiple());

    // A name cut by the end of the buffer is taken as far as it goes.
    const std::wstring cut(L"C:\\R\0a.bin\0b.b", 14);
    // The explicit length keeps the embedded NULs, where the literal alone would end at the first.
    // The 14 units are C:\R and its NUL (5), a.bin and its NUL (6), then b.b (3) with nothing
    // after it.
    s = ParseFileSelection(cut.data(), cut.size());
    EXPECT_EQ(s.first, L"C:\\R");
    EXPECT_EQ(s.names, (std::vector<std::wstring>{L"a.bin", L"b.b"}));

    // Only the first string's NUL fits: one file.
    const std::wstring exact(L"C:\\a.bin\0", 9);
    s = ParseFileSelection(exact.data(), exact.size());
    EXPECT_EQ(s.first, L"C:\\a.bin");
    EXPECT_FALSE(s.Multiple());

    // A null buffer of size 0 gives an empty selection.
    EXPECT_TRUE(ParseFileSelection(nullptr, 0).first.empty());
}

TEST(FileSelection, JoinAddsASeparatorOnlyWhenMissing) {
    // The root of the drive (or of the file system) already ends in a separator.
    const std::wstring root = fs::temp_directory_path().root_path().wstring();
    ASSERT_FALSE(root.empty());
    // The first row expects root + a.bin with nothing added between, which holds only if the root
    // already ends in this separator.
    ASSERT_EQ(root.back(), kSep[0]);
    struct Case {
        std::wstring folder;
        std::wstring name;
        std::wstring full;
    } cases[] = {
        {root, L"a.bin", root + L"a.bin"},
        {root + L"Roms", L"a.bin", root + L"Roms" + kSep + L"a.bin"},
        {root + L"Roms" + kSep, L"a.bin", root + L"Roms" + kSep + L"a.bin"},
        {root + L"My Roms", L"Sonic 2.md", root + L"My Roms" + kSep + L"Sonic 2.md"},
        {root + L"\u30b2\u30fc\u30e0", L"\u00e9t\u00e9.gen", root + L"\u30b2\u30fc\u30e0" + kSep + L"\u00e9t\u00e9.gen"},
    };
    for (const Case& c : cases) {
        // Comparing through DisplayPath gives wide text on every platform and also checks that
        // non-Latin names survive the way into a path and back.
        EXPECT_EQ(joyvert::DisplayPath(JoinSelected(c.folder, c.name)), c.full);
    }
#ifdef _WIN32
    EXPECT_EQ(JoinSelected(L"C:\\", L"a.bin").wstring(), L"C:\\a.bin");
    EXPECT_EQ(JoinSelected(L"C:\\", L"b.bin").wstring(), L"C:\\b.bin");
    EXPECT_EQ(JoinSelected(L"C:\\Roms", L"a.bin").wstring(), L"C:\\Roms\\a.bin");
    // A network share folder is joined like any other, and its two leading backslashes stay.
    EXPECT_EQ(JoinSelected(L"\\\\server\\share\\Roms", L"a.bin").wstring(), L"\\\\server\\share\\Roms\\a.bin");
#endif
}

TEST(FileSelection, SingleFileIsNamedWithoutItsFolder) {
    const std::wstring full = kSep + L"My R\u00f6ms" + kSep + L"\u30b2\u30fc\u30e0 \U0001F3AE.bin";
    // The full path must come back unchanged, including a character that needs two units where
    // wchar_t is 16 bits.
    EXPECT_EQ(joyvert::DisplayPath(joyvert::SelectedPath(full)), full);
    EXPECT_EQ(SelectedFileName(kSep + L"Roms" + kSep + L"game.bin"), L"game.bin");
    EXPECT_EQ(SelectedFileName(kSep + L"My Roms" + kSep + L"Sonic 2 (W).md"), L"Sonic 2 (W).md");
    EXPECT_EQ(SelectedFileName(kSep + L"r" + kSep + L"\u30b2\u30fc\u30e0.bin"), L"\u30b2\u30fc\u30e0.bin");
#ifdef _WIN32
    EXPECT_EQ(SelectedFileName(L"C:\\Roms\\game.bin"), L"game.bin");
    EXPECT_EQ(SelectedFileName(L"C:\\game.bin"), L"game.bin");
#endif
}

// The result is the deepest folder that holds every item, so an item counts by its parent:
// roms/sub alone gives roms, not roms/sub, even if it is a folder itself.
TEST(FileSelection, DroppedItemsAreNamedByTheFolderTheyShare) {
    const std::wstring r = kSep + L"roms";
    struct Case {
        const char* what;
        std::vector<std::wstring> items;
        std::wstring folder;
    } cases[] = {
        {"one file", {r + kSep + L"a.bin"}, r},
        {"one folder", {r + kSep + L"sub"}, r},
        {"siblings", {r + kSep + L"a.bin", r + kSep + L"sub", r + kSep + L"b.md"}, r},
        {"one deeper", {r + kSep + L"a.bin", r + kSep + L"sub" + kSep + L"b.md"}, r},
        {"a name that only starts alike", {r + kSep + L"a.bin", r + L"2" + kSep + L"b.md"}, kSep},
        {"file at the root", {kSep + L"a.bin", r + kSep + L"b.md"}, kSep},
        {"non-Latin folder", {r + kSep + L"\u30b2\u30fc\u30e0" + kSep + L"a.bin",
                              r + kSep + L"\u30b2\u30fc\u30e0" + kSep + L"b.bin"},
         r + kSep + L"\u30b2\u30fc\u30e0"},
    };
    for (const Case& c : cases) {
        std::vector<fs::path> paths;
        for (const std::wstring& item : c.items) paths.push_back(joyvert::SelectedPath(item));
        EXPECT_EQ(joyvert::DisplayPath(joyvert::SharedFolder(paths)), c.folder) << c.what;
    }
    // No items give an empty path instead of an error.
    EXPECT_TRUE(joyvert::SharedFolder({}).empty());
#ifdef _WIN32
    // A shared drive root keeps its backslash, since S: alone would mean the current folder on
    // that drive.
    EXPECT_EQ(joyvert::SharedFolder({L"S:\\a.bin", L"S:\\b.bin"}).wstring(), L"S:\\");
    EXPECT_EQ(joyvert::SharedFolder({L"S:\\My Roms\\a.bin", L"S:\\My Roms\\b"}).wstring(), L"S:\\My Roms");
    // Items on different drives have no folder in common, so the result is empty and a user of it
    // must allow for that.
    EXPECT_TRUE(joyvert::SharedFolder({L"S:\\a.bin", L"R:\\b.bin"}).empty());
#endif
}
