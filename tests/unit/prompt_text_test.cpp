/*
 * Compares the text built by ConfirmationText and by the batch line and title helpers with literal
 * strings, so a change of a single space, bullet or line break fails. The tests share no state and
 * touch no files. Where inputs vary, a table of cases holds the arguments beside the expected text
 * and a loop runs the rows; fixed lines are compared directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "jobs/patch_file.h"
#include "job_fixture.h"
#include "jobs/text/prompt_text.h"

using joyvert::ConfirmationText;
using joyvert::JobOptions;

using testjob::Options;

namespace {

}  // namespace

// Covers all eight settings of the three flags. The expected lists are joined from the same three
// pieces, so the order swap, checksum, backup is checked as well as the presence of each line.
TEST(ConfirmationText, OperationListForEveryCombinationOfBoxes) {
    // Each piece begins with its own line break, so the pieces can be joined in order without a
    // separator and the first one still starts below "Operations:".
    const std::wstring swap = L"\n  \u2022 Swap controller Port 1 <-> Port 2";
    const std::wstring sum = L"\n  \u2022 Fix ROM checksum";
    const std::wstring bak = L"\n  \u2022 Create .bak backup of each file";
    struct Case {
        bool swap, checksum, backup;
        std::wstring list;
    } cases[] = {
        {false, false, false, L"\n  (no operations selected)"},
        {true, false, false, swap},
        {false, true, false, sum},
        {false, false, true, bak},
        {true, true, false, swap + sum},
        {true, false, true, swap + bak},
        {false, true, true, sum + bak},
        {true, true, true, swap + sum + bak},
    };
    for (const Case& c : cases) {
        // Message prints a bool as a word, so a failure in the row {true, false, true} is traced
        // as "truefalsetrue".
        SCOPED_TRACE(testing::Message() << c.swap << c.checksum << c.backup);
        // The count stays at 1 to keep the single-file heading fixed while only the operation list
        // varies.
        EXPECT_EQ(ConfirmationText(L"game.bin", 1, Options(c.swap, c.checksum, c.backup)),
                  L"You are about to patch:\n  game.bin\n\nOperations:" + c.list + L"\n\nProceed?");
    }
}

TEST(ConfirmationText, HeadingFollowsTheCount) {
    // Matches Options(false, true, false) in the loop below; change the two together.
    const std::wstring tail = L"\n\nOperations:\n  \u2022 Fix ROM checksum\n\nProceed?";
    struct Case {
        std::wstring target;
        // The count picks the heading: 1 names a single file, 0 means a whole folder searched
        // recursively rather than no files, and larger values are printed as a number.
        std::uint32_t count;
        std::wstring text;
    } cases[] = {
        {L"game.bin", 1, L"You are about to patch:\n  game.bin"},
        {L"C:\\Roms", 0, L"You are about to patch all ROM files (recursively) in:\n  C:\\Roms"},
        {L"C:\\Roms", 2, L"You are about to patch 2 ROM file(s) in:\n  C:\\Roms"},
        {L"C:\\", 4321, L"You are about to patch 4321 ROM file(s) in:\n  C:\\"},
        {L"X", 4294967295u, L"You are about to patch 4294967295 ROM file(s) in:\n  X"},
        // Shown exactly as passed: spaces, non-Latin text, no quoting or shortening.
        {L"  C:\\\u30b2\u30fc\u30e0 \U0001F3AE\\", 0,
         L"You are about to patch all ROM files (recursively) in:\n    C:\\\u30b2\u30fc\u30e0 \U0001F3AE\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const std::wstring text = ConfirmationText(c.target, c.count, Options(false, true, false));
        EXPECT_EQ(text, c.text + tail);
        // Lines are parted by a bare \n, with no \r\n pairs.
        EXPECT_EQ(text.find(L'\r'), std::wstring::npos);
    }
}

TEST(BatchLines, OpeningAndClosing) {
    EXPECT_EQ(std::wstring(joyvert::kSingleFileOpeningLine), L"--- Patching 1 file ---");
    // These counts are printed without grouping, 16384 and not 16,384, unlike those in the totals
    // line and the progress title.
    EXPECT_EQ(joyvert::FileListOpeningLine(3), L"--- Patching 3 file(s) ---");
    EXPECT_EQ(joyvert::FileListOpeningLine(16384), L"--- Patching 16384 file(s) ---");
    // The longest the window's 128-character buffer ever has to hold.
    EXPECT_EQ(joyvert::FileListOpeningLine(4294967295u), L"--- Patching 4294967295 file(s) ---");
    // 13 characters before the number, 10 digits and 12 after it make 35.
    EXPECT_EQ(joyvert::FileListOpeningLine(4294967295u).size(), 35u);
    EXPECT_EQ(joyvert::FolderOpeningLine(L"C:\\Roms"), L"--- Scanning folder: C:\\Roms ---");
    EXPECT_EQ(joyvert::FolderOpeningLine(L"Z:\\\u30b2\u30fc\u30e0 x"), L"--- Scanning folder: Z:\\\u30b2\u30fc\u30e0 x ---");
    EXPECT_EQ(std::wstring(joyvert::kBatchClosingLine), L"--- Done ---");
    EXPECT_EQ(joyvert::FolderNotSearchedLine(L"C:\\Roms\\locked"), L"[ERROR] Could not search folder: C:\\Roms\\locked");
    EXPECT_EQ(joyvert::StoppedLine(1), L"--- Stopped: 1 file(s) left ---");
    EXPECT_EQ(joyvert::StoppedLine(1499), L"--- Stopped: 1499 file(s) left ---");
    // A folder walk counts what it did not reach without any limit of its own.
    EXPECT_EQ(joyvert::StoppedLine(18446744073709551615u), L"--- Stopped: 18446744073709551615 file(s) left ---");
    EXPECT_EQ(std::wstring(joyvert::kConfirmCaption), L"Confirm Patch");
}

TEST(BatchLines, TotalsAndProgressTitle) {
    EXPECT_EQ(joyvert::BatchTotalsLine(368, 11, 1, 4), L"--- 368 patched, 11 unchanged, 1 skipped, 4 errors ---");
    // Only the error count changes its wording: 1 gives "error", while 0 and 4 give "errors".
    EXPECT_EQ(joyvert::BatchTotalsLine(0, 0, 0, 1), L"--- 0 patched, 0 unchanged, 0 skipped, 1 error ---");
    // Grouping starts at four digits: 1000 becomes 1,000 and 999 stays as it is.
    EXPECT_EQ(joyvert::BatchTotalsLine(12345, 1000, 999, 0),
              L"--- 12,345 patched, 1,000 unchanged, 999 skipped, 0 errors ---");
    struct Case {
        std::uintmax_t done, total;
        // When false, the title gives done alone, so a total of 0 is not shown as "of 0".
        bool known;
        const wchar_t* title;
    } cases[] = {
        {0, 0, false, L"Joyvert - 0 files"},
        {120, 0, false, L"Joyvert - 120 files"},
        {120, 1500, true, L"Joyvert - 120 of 1,500 files"},
        {1500, 1500, true, L"Joyvert - 1,500 of 1,500 files"},
        // A folder that grew after it was counted never shows more done than in all.
        {1501, 1500, true, L"Joyvert - 1,501 of 1,501 files"},
        {1234567, 10000000, true, L"Joyvert - 1,234,567 of 10,000,000 files"},
    };
    for (const Case& c : cases) EXPECT_EQ(joyvert::BatchProgressTitle(c.done, c.total, c.known), c.title);
}
