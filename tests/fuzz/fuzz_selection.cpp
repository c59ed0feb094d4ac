// The open-file dialog's selection buffer, whatever it holds: never read past
// its capacity (the buffer below is exactly that long, so AddressSanitizer
// sees any overrun), taken apart exactly as a plain reading of the two forms
// says, and every chosen name joined to its folder with one separator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jobs/selection.h"
#include "jobs/text/text.h"

#include "fuzz_check.h"

namespace {

// "first\0" then, unless a NUL follows at once, "name\0" until an empty name
// or the end of the buffer.
joyvert::FileSelection PlainParse(const std::wstring& buffer) {
    joyvert::FileSelection s;
    std::size_t at = buffer.find(L'\0');
    s.first = buffer.substr(0, at);
    if (at == std::wstring::npos) return s;
    ++at;
    while (at < buffer.size() && buffer[at] != L'\0') {
        const std::size_t end = buffer.find(L'\0', at);
        s.names.push_back(buffer.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at));
        if (end == std::wstring::npos) break;
        at = end + 1;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t capacity = size / sizeof(wchar_t);
    // Exactly capacity characters, no terminator beyond them.
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[capacity == 0 ? 1 : capacity]);
    if (capacity > 0) std::memcpy(buffer.get(), data, capacity * sizeof(wchar_t));

    const joyvert::FileSelection got = joyvert::ParseFileSelection(buffer.get(), capacity);
    const joyvert::FileSelection want = PlainParse(std::wstring(buffer.get(), capacity));
    Check(got.first == want.first);
    Check(got.names == want.names);
    Check(got.Multiple() == !got.names.empty());
    Check(joyvert::ParseFileSelection(nullptr, capacity).first.empty());

    joyvert::SelectedFileName(got.first);
    joyvert::SelectedPath(got.first);
#ifndef _WIN32
    // Names are bytes here, converted from UTF-16 as UTF-8.
    const std::string folder = joyvert::WideToUtf8(got.first);
    for (const std::wstring& name : got.names) {
        const std::string leaf = joyvert::WideToUtf8(name);
        const std::string joined = joyvert::JoinSelected(got.first, name).native();
        if (folder.empty() || leaf.front() == '/') continue;  // the standard append rule takes over
        const bool separatorNeeded = folder.back() != '/';
        Check(joined == folder + (separatorNeeded ? "/" : "") + leaf);
    }
#endif
    return 0;
}
