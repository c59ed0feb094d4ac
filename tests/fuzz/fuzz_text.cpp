// Text from outside (file names, the engine's messages): the UTF-8 and UTF-16
// conversions, the cut of long lines, the name shown and the extension test
// never fail, never produce an invalid character and never lose a valid one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "jobs/text/name_quote.h"
#include "jobs/fs/rom_walk.h"
#include "jobs/text/text.h"

#include "fuzz_check.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        char32_t cp;
        if (b < 0x80) { ++i; continue; }
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

char32_t Unit(wchar_t c) { return static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c)); }

// Every character a valid scalar value (in UTF-16, surrogates only in pairs).
bool ValidWide(const std::wstring& w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char32_t c = Unit(w[i]);
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= w.size() || Unit(w[i + 1]) < 0xDC00 || Unit(w[i + 1]) > 0xDFFF) return false;
            ++i;
            continue;
        }
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    }
    return true;
}

bool PlainRomExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == ".bin" || ext == ".md" || ext == ".gen" || ext == ".smd";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::wstring wide = joyvert::Utf8ToWide(bytes);
    Check(ValidWide(wide));
    const std::string back = joyvert::WideToUtf8(wide);
    Check(ValidUtf8(back));
    if (ValidUtf8(bytes)) Check(back == bytes);
    Check(joyvert::Utf8ToWide(back) == wide);

    // The same bytes taken as raw wide characters, as a platform might hand them over.
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!raw.empty()) std::memcpy(&raw[0], data, raw.size() * sizeof(wchar_t));
    Check(ValidUtf8(joyvert::WideToUtf8(raw)));

    // Cutting: a prefix within the limit, as long as the limit allows, never
    // half a surrogate pair.
    const std::size_t limit = size > 0 ? data[0] : 0;
    const std::wstring cut = joyvert::CutToUtf16Units(wide, limit);
    Check(wide.compare(0, cut.size(), cut) == 0);
    Check(joyvert::Utf16Length(cut) <= limit);
    Check(ValidWide(cut));
    if (cut.size() < wide.size()) {
        std::size_t next = cut.size() + 1;
        if (sizeof(wchar_t) == 2 && Unit(wide[cut.size()]) >= 0xD800 && Unit(wide[cut.size()]) <= 0xDBFF) ++next;
        Check(joyvert::Utf16Length(wide.substr(0, next)) > limit);
    }

    // A file name of any bytes: shown without failing, extension judged on its bytes.
    std::string name = bytes;
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    const std::filesystem::path path = std::filesystem::path("dir") / name;
    Check(ValidWide(joyvert::DisplayName(path)));
    const bool rom = joyvert::HasRomExtension(path);
    if (!name.empty() && name != "." && name != "..") Check(rom == PlainRomExtension(name));

    // A name for the terminal: valid text without a control byte, the name
    // itself when it was plain text already, and quoted whenever it changed.
    const std::string shown = joyvert::QuoteForTerminal(bytes);
    Check(ValidUtf8(shown));
    for (unsigned char c : shown) Check(c >= 0x20 && c != 0x7F);
    Check(joyvert::IsValidUtf8(bytes) == ValidUtf8(bytes));
    if (shown != bytes) Check(shown[0] == '\'' || shown.compare(0, 2, "$'") == 0 || shown.compare(0, 2, "\\'") == 0);
    return 0;
}
