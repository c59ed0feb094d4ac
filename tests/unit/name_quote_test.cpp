/*
 * Checks how file names are made printable: quoting for a terminal, UTF-8 validation, Base64 and
 * the conversion of a path to bytes. The cases pair an input with its exact output. Quoted text is
 * also run through the validator, and on Windows the bytes of a path go on into the quoter, so the
 * functions are tested together as well as alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "jobs/text/name_quote.h"

using joyvert::Base64;
using joyvert::IsValidUtf8;
using joyvert::PathBytes;
using joyvert::QuoteForTerminal;

TEST(NameQuote, TerminalForms) {
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"game.bin", "game.bin"},
        {"Sonic (USA, Europe) [!].bin", "Sonic (USA, Europe) [!].bin"},
        {"it's.bin", "it's.bin"},
        {"\xC3\xA9t\xC3\xA9.md", "\xC3\xA9t\xC3\xA9.md"},
        {"x\r[OK] a.bin", "'x'$'\\r''[OK] a.bin'"},
        {"a\nb", "'a'$'\\n''b'"},
        {"\x1b[31m", "$'\\033''[31m'"},
        {"tab\t\tend", "'tab'$'\\t\\t''end'"},
        {"del\x7f", "'del'$'\\177'"},
        {std::string("nul\0x", 5), "'nul'$'\\000''x'"},
        {"bad\xFF\xFE.gen", "'bad'$'\\377\\376''.gen'"},
        {"cut\xE3\x82", "'cut'$'\\343\\202'"},           // a sequence cut short
        {"over\xC0\xAF", "'over'$'\\300\\257'"},          // an overlong slash
        {"sur\xED\xA0\x80", "'sur'$'\\355\\240\\200'"},   // a surrogate, as Windows names may hold
        {"c1\xC2\x9B", "'c1'$'\\302\\233'"},              // the one-byte CSI of C1
        {"rtl\xE2\x80\xAEnib", "'rtl'$'\\342\\200\\256''nib'"},
        {"'q'.bin", "\\''q'\\''.bin'"},
        {"$'x'", "'$'\\''x'\\'"},
        {"a'\n", "'a'\\'$'\\n'"},
        {"", "''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(QuoteForTerminal(c.name), c.shown);
        const std::string shown = QuoteForTerminal(c.name);
        // Whatever bytes the name holds, the quoted form must be valid UTF-8 without control
        // bytes: byte FF becomes the four characters \377 inside $'...'.
        EXPECT_TRUE(IsValidUtf8(shown));
        for (unsigned char ch : shown) EXPECT_FALSE(ch < 0x20 || ch == 0x7F);
    }
}

TEST(NameQuote, Utf8Validity) {
    EXPECT_TRUE(IsValidUtf8(""));
    EXPECT_TRUE(IsValidUtf8("plain \xE3\x82\xB2 \xF0\x9F\x8E\xAE"));
    // In order: an impossible byte, a sequence cut short, an overlong form, a surrogate, a value
    // above U+10FFFF and a stray continuation byte.
    for (const char* bad : {"\xFF", "\xC3", "\xE0\x80\x80", "\xED\xB0\x80", "\xF4\x90\x80\x80", "\x80"})
        EXPECT_FALSE(IsValidUtf8(bad)) << bad;
}

TEST(NameQuote, Base64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"bad\xFF.md", "YmFk/y5tZA=="}, {"\xFB\xFF", "+/8="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out);
}

#ifdef _WIN32
TEST(NameQuote, WindowsNamesKeepUnpairedSurrogates) {
    EXPECT_EQ(PathBytes(std::filesystem::path(L"C:\\r\\g\u00E9.bin")), "C:\\r\\g\xC3\xA9.bin");
    // The pair D83C DFAE is one character, U+1F3AE, so it must become one four-byte sequence.
    EXPECT_EQ(PathBytes(std::filesystem::path(std::wstring(L"a\xD83C\xDFAE"))), "a\xF0\x9F\x8E\xAE");
    // A lone surrogate has no valid UTF-8 form; its three bytes are kept so that the name is not
    // lost, and the quoter then shows them in octal.
    const std::string lone = PathBytes(std::filesystem::path(std::wstring(L"x\xD800y")));
    EXPECT_EQ(lone, "x\xED\xA0\x80y");
    EXPECT_EQ(QuoteForTerminal(lone), "'x'$'\\355\\240\\200''y'");
}
#else
TEST(NameQuote, PosixNamesAreTheirBytes) {
    EXPECT_EQ(PathBytes(std::filesystem::path("d/bad\xFF.bin")), "d/bad\xFF.bin");
}
#endif
