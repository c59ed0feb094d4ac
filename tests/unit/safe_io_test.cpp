/*
 * Takes a SourceFile through open, full read, unchanged check and Replace, with a change made by
 * path between the last two steps. Each case has its own TempDir, so the result code, the bytes
 * under the name and the folder's listing can be judged together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/fs/safe_io.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using joyvert::FileIdentity;
using joyvert::ReplaceResult;
using joyvert::SourceFile;
using testfs::ReadFile;
using testfs::TempDir;
using testfs::WriteFile;

// Between the read and the replace another program appends to the file, puts
// another file under its name or removes it: nothing is written, and what the
// other program did stays. (Windows refuses the last two while the file is
// open for reading; the file is then patched as read.)
TEST(SafeIo, ReplaceRefusesAFileChangedSinceItWasRead) {
    // Three fill bytes tell the content read, the patch and the other program's data apart. The
    // sizes do too: appending gives 4096 + 100 = 4196, a swapped file 100.
    const std::vector<std::uint8_t> original(4096, 0x11), patched(4096, 0x22), other(100, 0x33);
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the other program's
        // bytes come in as an argument.
        bool (*change)(const fs::path& file, const std::vector<std::uint8_t>& other);  // false: refused
        bool exists;
        std::size_t size;  // of what stands under the name afterwards
    } cases[] = {
        {"appended to",
         [](const fs::path& f, const std::vector<std::uint8_t>& o) {
             std::ofstream out(f, std::ios::binary | std::ios::app);
             out.write(reinterpret_cast<const char*>(o.data()), static_cast<std::streamsize>(o.size()));
             // The stream is flushed and closed as the lambda returns, before Replace runs.
             return out.good();
         },
         true, 4196},
        {"another file put in its place",
         [](const fs::path& f, const std::vector<std::uint8_t>& o) {
             // Written beside the target and renamed over it, so the name comes to stand for a
             // different file instead of the same file with new content.
             fs::path other = f;
             other += ".new";
             testfs::WriteFile(other, o);
             std::error_code ec, ignored;
             fs::rename(other, f, ec);
             if (ec) fs::remove(other, ignored);
             return !ec;
         },
         true, 100},
        {"removed",
         [](const fs::path& f, const std::vector<std::uint8_t>&) {
             std::error_code ec;
             // The change counts only if remove reports a deletion and the name is really gone.
             return fs::remove(f, ec) && !fs::exists(f);
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path p = dir / "a.bin";
        WriteFile(p, original);
        std::vector<std::uint8_t> after;
        {
            // This block ends the SourceFile's life before the folder is examined, so the checks
            // below also see what its destructor leaves.
            SourceFile file;
            bool notRegular = false;
            std::string error;
            ASSERT_TRUE(file.Open(p, nullptr, notRegular, error)) << error;
            std::vector<std::uint8_t> read(file.Size());
            ASSERT_TRUE(file.ReadAt(0, read.data(), read.size(), error)) << error;
            EXPECT_EQ(read, original);
            std::string why;
            // The control: reading alone must not make the file look changed, or the Changed
            // result below would prove nothing.
            EXPECT_TRUE(file.Unchanged(why)) << why;

            const bool changed = c.change(p, other);
            FileIdentity written;
            const ReplaceResult result = file.Replace(patched.data(), patched.size(), written, error);
#ifdef _WIN32
            if (!changed) {
                EXPECT_EQ(result, ReplaceResult::Replaced) << error;
                EXPECT_EQ(ReadFile(p), patched);
                continue;
            }
#else
            // An open file does not block these changes here, so all three must take effect.
            ASSERT_TRUE(changed);
#endif
            EXPECT_EQ(result, ReplaceResult::Changed);
            EXPECT_FALSE(error.empty());
        }
        ASSERT_EQ(fs::exists(p), c.exists);
        if (c.exists) {
            after = ReadFile(p);
            EXPECT_EQ(after.size(), c.size);
            // Not one patch byte may be present, which also rules out a partly written patch.
            EXPECT_EQ(std::count(after.begin(), after.end(), 0x22), 0);
        }
        // Counts leftovers too: a temporary file left behind by Replace would raise the number by
        // one.
        EXPECT_EQ(testfs::Listing(dir.path()).size(), c.exists ? 1u : 0u);
    }
}
