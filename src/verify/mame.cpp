/*
 * Runs a cartridge image in MAME under a Lua script and turns what the script writes into
 * per-script results. FindMame settles which program to run, and RunImage does the rest inside one
 * scratch folder: it writes image, script and plan there, launches the process, then reads the
 * result file back through ParseRuns. The plan travels to the script as a path in an environment
 * variable, and the answers come back as lines of text. Failures are reported as error strings,
 * and a result counts only once its ok flag is set at the very end.
 */
#include "verify/mame.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "verify/process.h"
#include "verify/scratch.h"

namespace fs = std::filesystem;

namespace joyvert::verify {
namespace {

#ifdef _WIN32
constexpr char kMameName[] = "mame.exe";
#else
constexpr char kMameName[] = "mame";
#endif

// Copies the path's UTF-8 bytes one by one, which works whether u8string yields char or char8_t.
std::string Utf8(const fs::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// The error_code overload makes a path that cannot be examined count as no file instead of
// throwing.
bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The folders of the PATH.
std::vector<fs::path> SearchPath() {
#ifdef _WIN32
    // The wide variable keeps folder names that the narrow code page cannot express.
    const wchar_t* found = _wgetenv(L"PATH");
    const std::wstring path = found == nullptr ? std::wstring() : std::wstring(found);
    const wchar_t separator = L';';
#else
    const char* found = std::getenv("PATH");
    const std::string path = found == nullptr ? std::string() : std::string(found);
    const char separator = ':';
#endif
    std::vector<fs::path> dirs;
    std::size_t start = 0;
    while (start <= path.size()) {
        // find gives npos after the last separator, and min turns that into the end of the text,
        // so the last folder is taken too and start then passes the size. With "/a::/b" the ends
        // are 2, 3 and 6: "/a" is kept, the empty entry skipped, "/b" kept, and start 7 ends the
        // loop.
        const std::size_t end = std::min(path.find(separator, start), path.size());
        if (end > start) dirs.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

// "32 MiB", "9.5 MiB".
std::string MiB(std::uint64_t bytes) {
    // Rounds up to a tenth, so a size just over a limit never prints like the limit itself: 32 MiB
    // plus one byte gives 321 tenths, "32.1 MiB".
    const std::uint64_t tenths = (bytes * 10 + (std::uint64_t{1} << 20) - 1) >> 20;
    return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : std::string()) + " MiB";
}

bool WriteWhole(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing first flushes the buffer, so a full disk shows up in fail() as well as a failed open
    // or write.
    out.close();
    return !out.fail();
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Lua long string that holds text as it is.
std::string LuaText(const std::string& text) { return "[==[" + text + "]==]"; }

// Null means the pad gets no pattern in that script. BothExchanged hands out the same two patterns
// as Both, crossed over.
const char* PatternOn(Script script, int pad) {
    switch (script) {
        case Script::Idle: return nullptr;
        case Script::Pad1: return pad == 1 ? "A" : nullptr;
        case Script::Pad2: return pad == 2 ? "A" : nullptr;
        case Script::Both: return pad == 1 ? "A" : "B";
        case Script::BothExchanged: return pad == 1 ? "B" : "A";
    }
    return nullptr;
}

// Builds the Lua table the runner script loads. The output path goes in as a long string because
// backslashes in it would be escapes in a quoted one. A pad without a pattern gets no field at
// all, so Pad1 yields only pad1 = "A".
std::string Plan(const ImageRequest& request, const fs::path& out) {
    std::string plan = "return { frames = " + std::to_string(request.frames) +
                       ", every = " + std::to_string(request.every) + ", out = " + LuaText(Utf8(out)) +
                       ",\n  scripts = {\n";
    for (Script script : request.scripts) {
        plan += "    { name = \"" + std::string(ScriptName(script)) + "\"";
        for (int pad = 1; pad <= 2; ++pad)
            if (const char* pattern = PatternOn(script, pad))
                plan += ", pad" + std::to_string(pad) + " = \"" + pattern + "\"";
        if (request.pictures && *request.pictures == script) plan += ", snap = true";
        plan += " },\n";
    }
    return plan + "  } }\n";
}

// The last line MAME printed that says something, for an error message.
std::string LastWords(const std::string& output) {
    std::istringstream lines(output);
    std::string line, last;
    while (std::getline(lines, line)) {
        // The log is read in binary, so Windows line ends still carry their carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // rfind at position 0 is a prefix test; these lines are noise that would hide the real
        // message.
        if (line.empty() || line.rfind("ALSA lib", 0) == 0 || line.rfind("Warning: -video none", 0) == 0) continue;
        last = line;
    }
    if (last.size() > 200) last = last.substr(0, 200) + "...";
    return last;
}

// Declared ahead because ParseRuns, which has to lie outside the unnamed namespace, calls it
// before its definition.
bool ParseRunsOrThrow(const std::string& text, ImageRuns& runs);

}  // namespace

// An explicit path is final: if it is no file, the search is not tried. On failure the returned
// path is empty and error says why.
fs::path FindMame(const fs::path& explicitPath, std::string& error) {
    if (!explicitPath.empty()) {
        if (IsFile(explicitPath)) return explicitPath;
        error = "MAME not found at " + Utf8(explicitPath) + " (--mame names the MAME program itself)";
        return {};
    }
    for (const fs::path& dir : SearchPath())
        if (IsFile(dir / kMameName)) return dir / kMameName;
#ifdef _WIN32
    error = "MAME not found: give the path of mame.exe with --mame PATH";
#else
    // Debian-style packages install games here, a folder that PATH need not contain.
    if (IsFile("/usr/games/mame")) return "/usr/games/mame";
    error = "MAME not found: install it (apt install mame), or give its path with --mame PATH";
#endif
    return {};
}

// On false, runs may already hold the part read before the bad line, so it must not be used.
bool ParseRuns(const std::string& text, ImageRuns& runs) {
    try {
        return ParseRunsOrThrow(text, runs);
    } catch (const std::exception&) {
        return false;  // a number that is none
    }
}

namespace {

bool ParseRunsOrThrow(const std::string& text, ImageRuns& runs) {
    std::istringstream lines(text);
    std::string line;
    // The run that the following lines belong to. It is null outside a run block, so a "screen" or
    // "read" line there matches no branch and fails the parse.
    Run* run = nullptr;
    bool done = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "run") {
            std::string name;
            words >> name;
            bool known = false;
            for (Script s : {Script::Idle, Script::Pad1, Script::Pad2, Script::Both, Script::BothExchanged})
                if (name == ScriptName(s)) {
                    run = &runs.runs[s];
                    known = true;
                }
            if (!known) return false;
        } else if (kind == "same" && run != nullptr) {
            words >> run->sameAs;
            if (!words) return false;
        } else if (kind == "screen" && run != nullptr) {
            int frame = 0;
            std::string hash;
            words >> frame >> hash;
            // Sixteen hex digits are exactly 64 bits, so stoull cannot overflow. The frame number
            // is required but not stored; screens keep the order of their lines.
            if (!words || hash.size() != 16) return false;
            run->screens.push_back(std::stoull(hash, nullptr, 16));
        } else if ((kind == "read" || kind == "write") && run != nullptr) {
            std::string address;
            std::uint64_t count = 0;
            words >> address >> count;
            if (!words) return false;
            (kind == "read" ? run->census.reads : run->census.writes)[static_cast<std::uint32_t>(
                std::stoul(address, nullptr, 16))] = count;
        } else if (kind == "end") {
            run = nullptr;
        } else if (kind == "done") {
            done = true;
        } else {
            return false;
        }
    }
    // Without a "done" line the text was cut short, and it is refused even if each line in it was
    // good.
    return done;
}

}  // namespace

// request.image must not be null. Each early return leaves ok unset and a reason in error.
ImageResult RunImage(const ImageRequest& request) {
    ImageResult result;
    if (request.image->size() > kLargestImage) {
        result.error = "too large for MAME: " + MiB(request.image->size()) + " (MAME runs cartridges of up to " +
                       MiB(kLargestImage) + "; larger ones crash it)";
        return result;
    }
    // Removed when this returns; left behind only when the run is killed,
    // and then removed by a later run (RemoveLeftoverFolders).
    const std::unique_ptr<ScratchFolder> folder = ScratchFolder::Make(result.error);
    // The folder lives as long as this pointer, so anything worth keeping must be read or copied
    // out before the function returns.
    if (!folder) return result;
    const fs::path& work = folder->path();

    const fs::path rom = work / "cart.bin";
    const fs::path script = work / "runner.lua";
    const fs::path plan = work / "plan.lua";
    const fs::path out = work / "result.txt";
    const fs::path said = work / "mame.log";
    std::error_code ec;
    for (const char* dir : {"home", "runtime", "roms", "cfg", "nvram", "state", "snap", "diff", "input", "comments"})
        fs::create_directory(work / dir, ec);
    if (!WriteWhole(rom, request.image->data(), request.image->size()) ||
        !WriteWhole(script, RunnerScript().data(), RunnerScript().size())) {
        result.error = "could not write to the temporary folder " + Utf8(work);
        return result;
    }
    const std::string planText = Plan(request, out);
    if (!WriteWhole(plan, planText.data(), planText.size())) {
        result.error = "could not write to the temporary folder " + Utf8(work);
        return result;
    }

    Launch launch;
    launch.program = request.mame;
    launch.cwd = work;
    launch.output = said;
    launch.timeout = request.budget;
    // A hard limit in emulated time too, per script: a stuck script ends.
    const int seconds = request.frames / 60 + 30;
    // Throttling is off for speed, while frame skipping is pinned to zero so that the frames drawn
    // do not depend on how fast the host is.
    launch.args = {"genesis", "-cart", Utf8(rom),
                 "-video", "none", "-sound", "none", "-nothrottle", "-frameskip", "0", "-noautoframeskip",
                 "-autoboot_script", Utf8(script), "-seconds_to_run", std::to_string(seconds),
                 // Nothing from the user's setup: no ini, no plugins, no saved
                 // settings or memory, no host input devices.
                 "-noreadconfig", "-noplugins", "-homepath", Utf8(work / "home"),
                 "-rompath", Utf8(work / "roms"), "-cfg_directory", Utf8(work / "cfg"),
                 "-nvram_directory", Utf8(work / "nvram"), "-state_directory", Utf8(work / "state"),
                 "-snapshot_directory", Utf8(work / "snap"), "-diff_directory", Utf8(work / "diff"),
                 "-input_directory", Utf8(work / "input"), "-comment_directory", Utf8(work / "comments"),
                 "-keyboardprovider", "none", "-mouseprovider", "none", "-joystickprovider", "none",
                 "-lightgunprovider", "none", "-skip_gameinfo"};
    launch.setEnv = {{"HOME", Utf8(work / "home")},
                   {"XDG_RUNTIME_DIR", Utf8(work / "runtime")},
                   {"XDG_CONFIG_HOME", Utf8(work / "home")},
                   {"SDL_AUDIODRIVER", "dummy"},
                   {"SDL_VIDEODRIVER", "dummy"},
                   {"JOYVERT_VERIFY_PLAN", Utf8(plan)}};
    launch.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "MAMEPATH", "INIPATH"};
#ifndef _WIN32
    // The XDG runtime folder is expected to be accessible to its owner alone, whatever the umask
    // gave it at creation.
    fs::permissions(work / "runtime", fs::perms::owner_all, fs::perm_options::replace, ec);
#endif
    const ProcessResult ran = RunProcess(launch);
    if (!ran.started) {
        result.error = "MAME could not be started (" + Utf8(request.mame) + "): " + ran.error;
        return result;
    }
    // Tested before the result file, since a run that was stopped may have left a partial one.
    if (ran.timedOut) {
        result.error = "MAME took longer than the time budget of " +
                       std::to_string(request.budget.count() / 1000) + " s";
        return result;
    }
    // The file decides, not the exit status: a run that wrote its result goes on whatever status
    // it ended with.
    if (!IsFile(out)) {
        const std::string words = LastWords(ReadWhole(said));
#ifdef _WIN32
        const std::string how = "MAME ended (status " + std::to_string(ran.status) + ")";
#else
        // A status above 128 is read as 128 plus the signal number, so 139 is reported as signal
        // 11.
        const std::string how = ran.status > 128 ? "MAME crashed (signal " + std::to_string(ran.status - 128) + ")"
                                                 : "MAME ended (status " + std::to_string(ran.status) + ")";
#endif
        result.error = how + " without a result" + (words.empty() ? std::string() : ": " + words);
        return result;
    }
    result.text = ReadWhole(out);
    // Looked for before parsing, which would refuse such a line with a vaguer message. The 6 is
    // the length of "error ": for "error bad plan" and a newline at 14, 14 - 0 - 6 = 8 characters
    // remain, "bad plan". Without a newline the count is huge and substr stops at the end.
    const std::size_t errorAt = result.text.find("error ");
    if (errorAt != std::string::npos) {
        const std::size_t end = result.text.find('\n', errorAt);
        result.error = "MAME's script stopped: " + result.text.substr(errorAt + 6, end - errorAt - 6);
        return result;
    }
    if (!ParseRuns(result.text, result.runs)) {
        result.error = "MAME's script wrote something unexpected";
        return result;
    }
    // Only PNG files lying directly in the snapshot folder are copied, over any of the same name.
    // Copy errors go to ec and do not change the result.
    if (request.pictures) {
        fs::create_directories(request.picturesDir, ec);
        for (const auto& entry : fs::directory_iterator(work / "snap", ec)) {
            if (entry.path().extension() != ".png") continue;
            fs::copy_file(entry.path(), request.picturesDir / entry.path().filename(),
                          fs::copy_options::overwrite_existing, ec);
        }
    }
    result.ok = true;
    return result;
}

}  // namespace joyvert::verify
