/*
 * Turns a path into bytes, then those bytes into text that a terminal can show, or arbitrary bytes
 * into base64. QuotePath in the header chains the first two steps: PathBytes yields UTF-8 or the
 * raw POSIX name, and QuoteForTerminal walks the result one character at a time. DecodeOne is the
 * single judge of what counts as UTF-8; the validity check and both passes of the quoting rely on
 * its 0 for a bad sequence. Nothing is kept between calls, so they may come in any order.
 */
#include "jobs/text/name_quote.h"

#include <cstdint>

namespace joyvert {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when
// the bytes there are not one.
std::size_t DecodeOne(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // C0 and C1 could only start overlong forms of ASCII, and F5 upwards would pass 0x10FFFF, so
    // these lead bytes fall through to 0, as do stray continuation bytes. The smallest value
    // allowed for each length is kept for the overlong test below.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Needs the finished value: E0 80 80 has the right shape but decodes to 0, below its minimum
    // of 0x800, and ED A0 80 decodes to the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Characters that print nothing yet change what a terminal shows: controls,
// line and paragraph separators, and the marks that reorder text.
bool IsInvisible(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// Bytes without a short escape get exactly three octal digits, two bits and then three and three:
// 0x1B becomes \033. The fixed width keeps a digit that follows in the name from being read as
// part of the escape.
void AppendEscaped(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\v': out += "\\v"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

std::string PathBytes(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char16_t>(wide[i]);
        // A high surrogate joins with the next unit only if that one is a low surrogate: D83D DE00
        // gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Otherwise it stays as it is and takes the
        // three-byte branch below.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t lo = static_cast<char16_t>(wide[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
#else
    return path.native();
#endif
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = DecodeOne(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string QuoteForTerminal(std::string_view bytes) {
    // First pass: decides whether the name can go out untouched. The empty name fails here, so it
    // ends up as a visible pair of quotes. A bad sequence has length 0, but it also clears the
    // flag, which ends the loop.
    bool plain = !bytes.empty() && bytes[0] != '\'' && bytes.substr(0, 2) != "$'";
    for (std::size_t i = 0; plain && i < bytes.size();) {
        char32_t cp;
        const std::size_t len = DecodeOne(bytes, i, cp);
        plain = len != 0 && !IsInvisible(cp);
        i += len;
    }
    if (plain) return std::string(bytes);

    enum class Mode { None, Quoted, Escaped } mode = Mode::None;
    std::string out;
    // Closes the open quoting style and opens the wanted one, and does nothing if it is already
    // active, so neighbouring characters of one kind share a pair of quotes. The name a, newline,
    // b becomes 'a'$'\n''b'.
    auto enter = [&](Mode want) {
        if (mode == want) return;
        if (mode != Mode::None) out += '\'';
        if (want == Mode::Quoted) out += '\'';
        if (want == Mode::Escaped) out += "$'";
        mode = want;
    };
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t len = DecodeOne(bytes, i, cp);
        if (len == 0 || IsInvisible(cp)) {
            // Each byte of a bad sequence or an invisible character, octal or C escape.
            if (len == 0) len = 1;
            enter(Mode::Escaped);
            for (std::size_t k = 0; k < len; ++k) AppendEscaped(out, static_cast<unsigned char>(bytes[i + k]));
        } else if (cp == '\'') {
            // A backslash is literal inside single quotes, so the quote has to be written between
            // quoted runs: the name 'a comes out as \''a'.
            enter(Mode::None);
            out += "\\'";
        } else {
            enter(Mode::Quoted);
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    if (bytes.empty()) out = "''";
    // Closes the last run; without it the shell would still be waiting for a quote.
    enter(Mode::None);
    return out;
}

std::string Base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts through unsigned char matter where char is signed: a byte from 0x80 up would
        // otherwise spread its sign bits over the whole group.
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    // One or two leftover bytes are padded with zero bits to a group of four characters. "M" is
    // 0x4D0000 here, giving indexes 19 and 16 and so "TQ==".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

}  // namespace joyvert
