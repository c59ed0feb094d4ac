/*
 * Checks how a failing card is noticed and how the remains of a broken-off run are told from other
 * files. The first tests work on plain values: the bytes of a backup beside those of its file,
 * names of temporary files, and error texts fed one after another to a CardWatch, which carries
 * its count from one note to the next. The last test needs real files, because it holds a lock on
 * one of them and expects removal to respect it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "jobs/fs/card.h"
#include "jobs/text/sys_error.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using joyvert::CardWatch;
using joyvert::IsIncompleteCopy;

// What a copy cut short leaves is known from its bytes; an earlier backup of
// a patched file, or anything else, is not taken for one.
TEST(Card, IncompleteCopyIsToldFromItsBytes) {
    // The pattern is never what the cases put in its place: offset 600 holds 0x69 before it
    // becomes 0x05, and offset 0x18E holds 0xE3 before it becomes 0.
    std::vector<std::uint8_t> file(4096);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto with = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> v = file;
        v[at] = value;
        return v;
    };
    // The first n bytes of the file followed by zeros: head(1024, 3072) has the full 4096 bytes,
    // of which only the first 1024 were copied.
    auto head = [&](std::size_t n, std::size_t zeros) {
        std::vector<std::uint8_t> v(file.begin(), file.begin() + static_cast<long>(n));
        v.resize(n + zeros, 0);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bak;
        bool incomplete;
    } cases[] = {
        {"empty: created, never written", {}, true},
        {"the first page", head(1024, 0), true},
        {"the first page, then zeros to the full size", head(1024, 3072), true},
        {"one byte short", head(4095, 0), true},
        {"the whole file: a backup made in full", file, false},
        {"zeros alone could be anything", std::vector<std::uint8_t>(4096, 0), false},
        {"a patched byte: a real backup", with(600, 0x05), false},
        {"its checksum was zero: a real backup", with(0x18E, 0), false},
        {"longer than the file", head(4096, 16), false},
        {"a stray byte after the zeros", [&] { auto v = head(1024, 3072); v[4000] = 1; return v; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The backup goes first and the file second, and the order matters: a shorter backup can
        // be a cut copy, a longer one cannot.
        EXPECT_EQ(IsIncompleteCopy(c.bak.data(), c.bak.size(), file.data(), file.size()), c.incomplete);
    }
}

// The whole name has to fit: the dotted prefix, ten lower-case letters or digits, and .tmp at the
// very end. Nine characters, capitals, or a dash among the ten are enough to refuse it.
TEST(Card, OwnTemporaryNamesOnly) {
    EXPECT_TRUE(joyvert::IsOwnTempName(".joyvert-0123456789.tmp"));
    EXPECT_TRUE(joyvert::IsOwnTempName(".joyvert-abcdefghij.tmp"));
    for (const char* other : {".joyvert-ABCDEFGHIJ.tmp", ".joyvert-012345678.tmp", ".joyvert-0123456789.tmp.bak",
                              "joyvert-0123456789.tmp", ".joyvert-0123456789.bin", ".joyvert-01234-6789.tmp", ""})
        EXPECT_FALSE(joyvert::IsOwnTempName(other)) << other;
}

// A failed device stops the run at once; the same error stops it after a
// few files in a row; anything in between starts the count again.
TEST(Card, WatchStopsOnAFailingCard) {
    const std::string eio = joyvert::ErrnoText(EIO), erofs = joyvert::ErrnoText(EROFS);
    const std::string full = joyvert::ErrnoText(ENOSPC), denied = joyvert::ErrnoText(EACCES);
    {
        CardWatch w;
        w.Note(true, denied);
        EXPECT_FALSE(w.Stop());
        w.Note(true, erofs);
        ASSERT_TRUE(w.Stop());
        EXPECT_EQ(w.Cause(), "the card is read-only (" + erofs + ")");
    }
    {
        CardWatch w;
        // The error is recognised inside a longer message, and the cause quotes only the error's
        // own text.
        w.Note(true, "the file is gone: " + eio);
        EXPECT_EQ(w.Cause(), "the card fails to read or write (" + eio + ")");
    }
    {
        // Each loop stops one short of the limit. With a limit of 3, two errors, a written file,
        // two errors, a different error and two errors again never make three in a row; the next
        // one does.
        CardWatch w;
        for (std::size_t i = 1; i < CardWatch::kSameErrorRun; ++i) w.Note(true, full);
        EXPECT_FALSE(w.Stop());
        w.Note(false, "");  // a file written: the card takes files again
        for (std::size_t i = 1; i < CardWatch::kSameErrorRun; ++i) w.Note(true, full);
        w.Note(true, denied);
        EXPECT_FALSE(w.Stop());
        for (std::size_t i = 1; i < CardWatch::kSameErrorRun; ++i) w.Note(true, full);
        EXPECT_FALSE(w.Stop());
        w.Note(true, full);
        ASSERT_TRUE(w.Stop());
        EXPECT_NE(w.Cause().find(full), std::string::npos);
    }
    {
        CardWatch w;
        // A device failure stops the run on its first note, but only for an error that speaks of
        // the device; a denied permission does not.
        w.NoteDeviceFailure(denied);
        EXPECT_FALSE(w.Stop());
        w.NoteDeviceFailure(eio);
        EXPECT_TRUE(w.Stop());
    }
}

#ifndef _WIN32
// Only Joyvert's own temporary files go, and only when no run holds them.
TEST(Card, LeftoversGoUnlessARunHoldsThem) {
    testfs::TempDir dir;
    const fs::path left = dir.path() / ".joyvert-aaaaaaaaaa.tmp";
    const fs::path held = dir.path() / ".joyvert-bbbbbbbbbb.tmp";
    const fs::path other = dir.path() / ".joyvert-cccc.tmp";
    for (const fs::path& p : {left, held, other}) testfs::WriteFile(p, std::vector<std::uint8_t>(10, 1));
    // A folder whose name fits the pattern is still not a leftover.
    fs::create_directory(dir.path() / ".joyvert-dddddddddd.tmp");
    const int holder = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file, not to the process, so this lock also stands against a
    // second open made by the same test.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(joyvert::RemoveLeftover(folder, left.filename().c_str()));
    EXPECT_FALSE(joyvert::RemoveLeftover(folder, held.filename().c_str()));
    EXPECT_FALSE(joyvert::RemoveLeftover(folder, other.filename().c_str()));
    EXPECT_FALSE(joyvert::RemoveLeftover(folder, ".joyvert-dddddddddd.tmp"));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    ::close(holder);
    EXPECT_TRUE(joyvert::RemoveLeftover(folder, held.filename().c_str()));  // its run is gone
    ::close(folder);
}
#endif
