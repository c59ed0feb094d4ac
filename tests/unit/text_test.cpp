/*
 * Checks the UTF-8 and wide string conversions by sending text through both and comparing it with
 * what went in. Lengths and cuts are counted in UTF-16 units, so the expected numbers hold for
 * either width of wchar_t.
 */
#include <gtest/gtest.h>

#include "jobs/text/text.h"

using joyvert::CutToUtf16Units;
using joyvert::Utf16Length;
using joyvert::Utf8ToWide;
using joyvert::WideToUtf8;

TEST(Text, Utf8RoundTrip) {
    const char* samples[] = {"", "plain.bin", u8"\u00e9t\u00e9", u8"\u30b2\u30fc\u30e0", u8"\U0001F3AE pad",
                             u8"mix \u00e9 \U0001F3AE \u30b2"};
    for (const char* s : samples) {
        SCOPED_TRACE(s);
        EXPECT_EQ(WideToUtf8(Utf8ToWide(s)), s);
    }
    // A character beyond the basic plane is one code point, whatever wchar_t is.
    EXPECT_EQ(Utf16Length(Utf8ToWide(u8"\U0001F3AE")), 2u);
    EXPECT_EQ(Utf16Length(Utf8ToWide(u8"\u30b2")), 1u);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    // The first literal is split after \xFF because a hex escape would otherwise take the b as one
    // more digit.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\xFF" "b", u8"a\uFFFDb"},
        {"\xC3", u8"\uFFFD"},                    // truncated sequence
        {"\xC0\xAF", u8"\uFFFD\uFFFD"},          // overlong
        {"\xED\xA0\x80", u8"\uFFFD"},            // encoded surrogate
        {"ok\xE3\x82", u8"ok\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(WideToUtf8(Utf8ToWide(c.in)), c.out);
    }
}

TEST(Text, CutNeverSplitsASurrogatePair) {
    const std::wstring s = Utf8ToWide(u8"ab\U0001F3AEc");  // 5 UTF-16 units
    EXPECT_EQ(WideToUtf8(CutToUtf16Units(s, 5)), u8"ab\U0001F3AEc");
    EXPECT_EQ(WideToUtf8(CutToUtf16Units(s, 4)), u8"ab\U0001F3AE");
    // Three units would end between the two halves of the pad character, so the whole character
    // goes and two units remain.
    EXPECT_EQ(WideToUtf8(CutToUtf16Units(s, 3)), "ab");
    EXPECT_EQ(WideToUtf8(CutToUtf16Units(s, 0)), "");
}
