#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/batch.h"
#include "jobs/text/prompt_text.h"
#include "jobs/text/text.h"
#include "job_fixture.h"
#include "rom_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testfs::TempDir;

namespace {

// A ROM with one port reference: every one of them gets an [OK] line and is rewritten.
std::vector<std::uint8_t> PatchableRom(std::uint8_t seed) {
    std::vector<std::uint8_t> rom = testrom::MakeRom(1024, seed);
    testrom::PutRef(rom, 0x300, 0x03);
    return rom;
}

}  // namespace

// Stopping is asked for before the file at index `stopBefore` (never when it is
// past the end): files before it are patched and reported in order, none after
// it is touched, and they are counted as left, whether they were given as files,
// found in a folder walk or both.
TEST(Batch, StopsBetweenFilesAndCountsTheRest) {
    enum Form { kFiles, kFolder, kMixed };
    struct Case {
        const char* what;
        Form form;
        int stopBefore;
    } cases[] = {
        {"files, never stopped", kFiles, 99},   {"files, stopped before the first", kFiles, 0},
        {"files, stopped midway", kFiles, 2},   {"files, stopped before the last", kFiles, 4},
        {"folder, never stopped", kFolder, 99}, {"folder, stopped before the first", kFolder, 0},
        {"folder, stopped midway", kFolder, 3}, {"mixed, never stopped", kMixed, 99},
        {"mixed, stopped in the folder", kMixed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Two of the five ROMs sit in a subfolder, beside a file the walk passes over.
        const std::vector<fs::path> roms = {dir / "a.bin", dir / "b.md", dir / "sub" / "c.gen",
                                            dir / "sub" / "d.smd", dir / "e.bin"};
        fs::create_directories(dir / "sub");
        for (std::size_t i = 0; i < roms.size(); ++i) {
            testfs::WriteFile(roms[i], PatchableRom(static_cast<std::uint8_t>(0x40 + i)));
        }
        testfs::WriteFile(dir / "sub" / "notes.txt", {1, 2, 3});

        std::vector<joyvert::BatchItem> items;
        if (c.form == kFolder) items = {{dir.path(), true}};
        if (c.form == kFiles) {
            for (const fs::path& rom : roms) items.push_back({rom, false});
        }
        if (c.form == kMixed) items = {{roms[0], false}, {roms[1], false}, {dir / "sub", true}, {roms[4], false}};
        EXPECT_EQ(joyvert::CountBatchFiles(items), 5u);
        int asked = 0;
        std::vector<std::wstring> lines;
        // Says stop once, then (wrongly) no again: a batch must not take files up after a stop.
        const std::uintmax_t left = joyvert::RunBatch(
            items, testjob::kAllOn, [&] { return asked++ == c.stopBefore; },
            [&](std::wstring line) { lines.push_back(std::move(line)); });

        const std::size_t done = c.stopBefore < 5 ? static_cast<std::size_t>(c.stopBefore) : 5;
        EXPECT_EQ(left, 5 - done);
        ASSERT_EQ(lines.size(), done);
        std::size_t patched = 0;
        for (std::size_t i = 0; i < roms.size(); ++i) {
            const bool rewritten = testfs::ReadFile(roms[i]) != PatchableRom(static_cast<std::uint8_t>(0x40 + i));
            EXPECT_EQ(rewritten, fs::exists(testjob::Bak(roms[i]))) << roms[i];
            if (!rewritten) continue;
            ++patched;
            if (c.form == kFolder) continue;
            // Files and folders go in the order given, a folder's own files in
            // walk order, and each line names its file.
            ASSERT_LT(i, done);
            const std::wstring start = L"[OK] " + joyvert::DisplayName(roms[i]) + L" - ";
            const bool inSub = c.form == kMixed && (i == 2 || i == 3);
            EXPECT_TRUE(lines[i].rfind(start, 0) == 0 || (inSub && lines[5 - i].rfind(start, 0) == 0)) << i;
        }
        EXPECT_EQ(patched, done);
        for (const std::wstring& line : lines) EXPECT_EQ(line.rfind(L"[OK] ", 0), 0u);
    }
}

#ifndef _WIN32
// A folder the batch cannot search gets its own error line where the walk
// meets it, so the window's closing line never follows a silent miss.
TEST(Batch, NamesAFolderItCannotSearch) {
    TempDir dir;
    fs::create_directories(dir / "open");
    fs::create_directories(dir / "shut");
    testfs::WriteFile(dir / "open" / "o.bin", {1, 2, 3});  // not a ROM: a skip line, nothing written
    testfs::WriteFile(dir / "shut" / "s.bin", {1, 2, 3});
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(dir / "shut", fs::perms::none);
    const std::vector<joyvert::BatchItem> items = {{dir.path(), true}, {dir / "shut", true}};
    const int code = testfs::AsNobody([&] {
        std::vector<std::wstring> lines;
        joyvert::RunBatch(
            items, testjob::kAllOn, [] { return false; }, [&](std::wstring line) { lines.push_back(std::move(line)); });
        const std::wstring shut = joyvert::FolderNotSearchedLine(joyvert::DisplayPath(dir / "shut"));
        std::sort(lines.begin(), lines.end());
        const bool named = lines.size() == 3 && lines[0] == shut && lines[1] == shut &&
                           lines[2].rfind(L"[SKIP] o.bin - ", 0) == 0;
        return named ? 0 : 1;
    });
    fs::permissions(dir / "shut", fs::perms::owner_all);
    EXPECT_EQ(code, 0);
}
#endif

// The window's title and totals line come from these counts: each file counts
// once, under the tag its line carries.
TEST(Batch, CountsEachOutcome) {
    TempDir dir;
    fs::create_directories(dir / "roms");
    testfs::WriteFile(dir / "roms" / "ok.bin", PatchableRom(0x41));
    testfs::WriteFile(dir / "roms" / "same.md", testrom::RomNeedingNothing());
    testfs::WriteFile(dir / "roms" / "text.gen", {1, 2, 3});
    testfs::WriteFile(dir / "roms" / "held.bin", PatchableRom(0x42));
    fs::create_directories(dir / "roms" / "held.bin.bak");  // the backup cannot be made
    testfs::WriteFile(dir / "empty.bin", {});                // the window calls an empty file unreadable

    joyvert::BatchProgress progress;
    std::vector<std::wstring> lines;
    const std::uintmax_t left = joyvert::RunBatch(
        {{dir / "roms", true}, {dir / "empty.bin", false}}, testjob::kAllOn, [] { return false; },
        [&](std::wstring line) { lines.push_back(std::move(line)); }, &progress);

    EXPECT_EQ(left, 0u);
    EXPECT_EQ(progress.done.load(), 5u);
    EXPECT_EQ(progress.patched.load(), 1u);
    EXPECT_EQ(progress.unchanged.load(), 1u);
    EXPECT_EQ(progress.skipped.load(), 1u);
    EXPECT_EQ(progress.errors.load(), 2u);
    // The same counts as the lines' tags.
    const auto tagged = [&](const wchar_t* tag) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::wstring& l) { return l.rfind(tag, 0) == 0; });
    };
    EXPECT_EQ(tagged(L"[OK] "), 1);
    EXPECT_EQ(tagged(L"[NOCHANGE] "), 1);
    EXPECT_EQ(tagged(L"[SKIP] "), 1);
    EXPECT_EQ(tagged(L"[ERROR] "), 2);
}
