/*
 * Converts between UTF-8 and wide strings, and measures or cuts wide strings in UTF-16 units. The
 * width of wchar_t decides the form: with 16 bits, characters above 0xFFFF are surrogate pairs,
 * with more they are single elements. Input that is not valid becomes U+FFFD instead of failing,
 * so a conversion always gives a result, but damaged text does not survive a round trip.
 */
#include "jobs/text/text.h"

#include <cstdint>
#include <cwchar>

namespace joyvert {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr bool kWide16 = sizeof(wchar_t) == 2;

// Splits a large code point into a pair where wchar_t is 16 bits: 0x1F600 less 0x10000 is 0xF600,
// whose upper bits give D83D and lower ten DE00.
void AppendCodePoint(std::wstring& out, char32_t cp) {
    if (kWide16 && cp > 0xFFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

std::wstring Utf8ToWide(const std::string& utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        char32_t min;
        if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
        else { AppendCodePoint(out, kReplacement); ++i; continue; }
        std::size_t k = 1;
        // Stops at the first byte that is not a continuation, leaving k as the number of bytes
        // used. E2 82 41 stops at k = 2, so it yields one U+FFFD and the 41 is then read afresh as
        // "A". As k starts at 1, the loop moves on even after a lone lead byte.
        for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        if (k < len || cp < min || cp > 0x10FFFF || IsSurrogate(cp)) {
            // One replacement per maximal bad prefix, then resynchronise.
            AppendCodePoint(out, kReplacement);
            i += k;
            continue;
        }
        AppendCodePoint(out, cp);
        i += len;
    }
    return out;
}

std::string WideToUtf8(const std::wstring& wide) {
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Going through the unsigned type avoids sign extension where wchar_t is signed.
        char32_t cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        if (kWide16 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t lo = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i + 1]));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        // Catches surrogates left without a partner, which have no valid UTF-8 form. PathBytes
        // keeps them instead, so the two can differ for the same Windows name.
        if (IsSurrogate(cp) || cp > 0x10FFFF) cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}

std::wstring DisplayName(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.filename().wstring();
#else
    // Bytes that are not UTF-8 turn into U+FFFD here, so the result is for showing and may not
    // lead back to the file.
    return Utf8ToWide(path.filename().string());
#endif
}

std::wstring DisplayPath(const std::filesystem::path& path) {
#ifdef _WIN32
    return path.wstring();
#else
    return Utf8ToWide(path.string());
#endif
}

std::size_t Utf16Length(const std::wstring& wide) {
#if WCHAR_MAX > 0xFFFF
    std::size_t units = 0;
    for (wchar_t c : wide) units += static_cast<char32_t>(c) > 0xFFFF ? 2 : 1;
    return units;
#else
    return wide.size();
#endif
}

// Cuts only between whole characters, so the result may be one unit shorter than the limit. With
// "a" and U+1F600 and a limit of 2, the second would bring the count to 3, and only "a" is
// returned.
std::wstring CutToUtf16Units(const std::wstring& wide, std::size_t maxUnits) {
    std::size_t units = 0;
    std::size_t i = 0;
    for (; i < wide.size(); ++i) {
        const auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        std::size_t w = 1;
        if (kWide16 ? (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) : c > 0xFFFF) w = 2;
        if (units + w > maxUnits) break;
        units += w;
        // Steps over the second half of the pair, already counted in w, so that i never rests
        // between the two.
        if (kWide16 && w == 2) ++i;
    }
    return wide.substr(0, i);
}

}  // namespace joyvert
