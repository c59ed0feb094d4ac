/*
 * Builds a static HTML table of before-and-after results and puts it in a folder as index.html.
 * MayWriteReportPage judges a page already there by the generator tag that WriteReportPage puts
 * near the top of its output. WriteReportPage does not ask that question itself, so a caller has
 * to do so first. The page is put together in one string, and reaches its final name only through
 * a finished .part file.
 */
#include "cli/report_page.h"

#include <fstream>
#include <system_error>

#include "verify/proof.h"

namespace fs = std::filesystem;

namespace joyvert::cli {
namespace {

// Works in a single pass, so the ampersand of an inserted entity is not escaped again. Both quote
// characters are replaced because results also go inside attribute values.
std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Doubles as the ownership mark: if this text changes, pages written with the old text are no
// longer recognised and count as the user's.
constexpr char kGenerator[] = "<meta name=\"generator\" content=\"joyvert-cli --verify\">";

// A file name in the folder as a relative link (ours: digits, letters, '-', '.').
std::string Link(const std::string& name) { return "./" + Escaped(name); }

}  // namespace

bool MayWriteReportPage(const fs::path& dir) {
    std::error_code ec;
    const fs::path page = dir / "index.html";
    // The link itself is examined, not its target, so even a dangling symlink counts as existing
    // and is then refused as no regular file.
    if (!fs::exists(fs::symlink_status(page, ec))) return true;
    if (!fs::is_regular_file(fs::symlink_status(page, ec))) return false;
    std::ifstream in(page, std::ios::binary);
    // The tag begins 63 bytes into the page and is 54 long, so it ends at 117, well within these
    // 512. Markup added before it uses up that margin.
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Cuts the buffer to what was read; a file that cannot be opened gives 0 bytes and so false.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head.find(kGenerator) != std::string::npos;
}

bool WriteReportPage(const fs::path& dir, const std::vector<ReportRow>& rows, int frames, std::string& error) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n" +
        std::string(kGenerator) + "\n"
        "<title>Joyvert: the pads in MAME</title>\n<style>\n"
        "body { font-family: sans-serif; margin: 1em; }\n"
        "table { border-collapse: collapse; }\n"
        "td, th { border: 1px solid #ccc; padding: 0.4em; vertical-align: top; text-align: left; }\n"
        "td.line { font-family: monospace; max-width: 40em; }\n"
        "tr.verified td.line { background: #e6f5e6; } tr.differs td.line { background: #fbe3e3; }\n"
        "tr.unsure td.line { background: #fdf6dc; }\n"
        "img { width: 320px; image-rendering: pixelated; }\n"
        "</style>\n</head>\n<body>\n<h1>The pads in MAME</h1>\n<p>Each ROM played before and after the patch under "
        "the same input scripts for " +
        verify::Grouped(frames) +
        " frames. Left: the original with the test input on pad 1; right: the patched game with the same input "
        "on pad 2, at the first difference or else at the last checkpoint.</p>\n"
        "<table>\n<tr><th>ROM</th><th>Result</th><th>Original, pad 1</th><th>Patched, pad 2</th></tr>\n";
    for (const ReportRow& row : rows) {
        page += "<tr class=\"" + Escaped(row.verdict) + "\"><td class=\"name\">" + Escaped(row.name) +
                "</td><td class=\"line\">" + Escaped(row.line) + "</td>";
        // Original first, then patched, to match the header cells; a missing picture still gets an
        // empty cell to keep the columns aligned.
        for (const std::string* picture : {&row.original, &row.patched}) {
            if (picture->empty()) {
                page += "<td></td>";
            } else {
                page += "<td><img src=\"" + Link(*picture) + "\" alt=\"" + Escaped(row.name) + ", frame " +
                        verify::Grouped(row.frame) + "\"><br>frame " + verify::Grouped(row.frame) + "</td>";
            }
        }
        page += "</tr>\n";
    }
    page += "</table>\n</body>\n</html>\n";

    const fs::path target = dir / "index.html";
    fs::path part = target;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << page;
        // Closing flushes the buffer, so a full disk shows up in the check below, as does a failed
        // open.
        out.close();
        if (out.fail()) {
            std::error_code ec;
            fs::remove(part, ec);
            error = "could not write " + part.u8string();
            return false;
        }
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
        fs::remove(part, ec);
        error = "could not write " + target.u8string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace joyvert::cli
