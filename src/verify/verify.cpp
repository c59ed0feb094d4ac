#include "verify/verify.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>

#include "verify/cache.h"
#include "verify/mame.h"
#include "verify/scratch.h"
#include "verify/sha256.h"

namespace fs = std::filesystem;

namespace joyvert::verify {
namespace {

#ifndef _WIN32
// An unset variable and one set to nothing both come back empty, so callers need a single test.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}
#endif

std::string ReadWhole(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    // Taken before reading, so it tells that the file opened, not that its contents make sense. An
    // empty file gives true and an empty string; ProveSwap leaves that judgement to ParseRuns.
    ok = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written whole under a temporary name and then renamed, so that a reader
// (another run at the same time) finds either nothing or all of it.
void StoreWhole(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    fs::path part = path;
    // The random suffix keeps two writers of the same entry out of each other's partial file.
    // Staying in the target's folder lets the rename replace the name without copying data.
    part += ".part" + std::to_string(std::random_device{}());
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a full disk may show up only now; fail() must be asked
        // after it.
        out.close();
        if (out.fail()) {
            fs::remove(part, ec);
            return;
        }
    }
    fs::rename(part, path, ec);
    if (ec) fs::remove(part, ec);
}

void CopyWhole(const fs::path& from, const fs::path& to) {
    bool ok = false;
    const std::string bytes = ReadWhole(from, ok);
    if (ok) StoreWhole(to, bytes);
}

// What a result depends on besides the images: the script MAME runs, the
// frames and, since another MAME (an upgrade) may judge otherwise, its size
// and time.
void HashSettings(Sha256& hash, const Settings& settings) {
    hash.Update(RunnerScript());
    hash.Update("\nframes " + std::to_string(settings.frames) + " every " + std::to_string(settings.every) + "\n");
    std::error_code ec;
    const auto mameSize = fs::file_size(settings.mame, ec);
    const auto mameTime = fs::last_write_time(settings.mame, ec).time_since_epoch().count();
    hash.Update("mame " + settings.mame.u8string() + " " + std::to_string(ec ? 0 : mameSize) + " " +
                std::to_string(ec ? 0 : mameTime) + "\n");
}

// One image's runs: the same whatever it is compared with, so that a second
// run with other options plays only the images that are new (an original is
// proven against the plain patch, then against --both-players).
std::string ImageKey(const std::vector<std::uint8_t>& image, const Settings& settings) {
    Sha256 hash;
    hash.Update("joyvert verify image 1\n");
    HashSettings(hash, settings);
    const std::uint64_t size = image.size();
    hash.Update(&size, sizeof size);
    hash.Update(image.data(), image.size());
    return hash.HexDigest();
}

// The pictures of a pair: taken where the two differ first.
std::string PairKey(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& patched,
                    const Settings& settings) {
    Sha256 hash;
    hash.Update("joyvert verify 1\n");
    HashSettings(hash, settings);
    const std::uint64_t sizes[2] = {original.size(), patched.size()};
    hash.Update(sizes, sizeof sizes);
    hash.Update(original.data(), original.size());
    hash.Update(patched.data(), patched.size());
    return hash.HexDigest();
}

fs::path EntryBase(const fs::path& dir, const std::string& key) { return dir / key.substr(0, 2) / key; }

fs::path EntryFile(const fs::path& base, const char* suffix) {
    fs::path p = base;
    p += suffix;
    return p;
}

// Pad1 at frame 1800 gives "pad1_001800.png". ProveSwap finds the emulator's pictures by this
// name, so it has to agree with the names they are written under.
std::string PictureName(Script script, int frame) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", frame);
    return std::string(ScriptName(script)) + "_" + digits + ".png";
}

}  // namespace

fs::path DefaultCacheDir() {
#ifdef _WIN32
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && *local != L'\0')
        return fs::path(local) / "joyvert";
    return fs::temp_directory_path() / "joyvert-cache";
#else
    const std::string xdg = Env("XDG_CACHE_HOME");
    // A relative value is passed over, since it would make the cache move with the current
    // directory.
    if (!xdg.empty() && xdg.front() == '/') return fs::path(xdg) / "joyvert";
    const std::string home = Env("HOME");
    if (!home.empty()) return fs::path(home) / ".cache" / "joyvert";
    return fs::temp_directory_path() / "joyvert-cache";
#endif
}

std::chrono::seconds EffectiveBudget(const Settings& settings) {
    if (settings.budget.count() > 0) return settings.budget;
    // Four scripts at a fifth of real time, and a minute to start: MAME
    // runs several times faster than real time on an idle core, and a
    // machine busy with other work must not turn a slow run into an error.
    // A stuck script is ended sooner by MAME's own limit in emulated time.
    return std::chrono::seconds(60 + 5 * 4 * settings.frames / 60);
}

void Housekeeping(const Settings& settings) {
    // Done even with the cache off, because scratch folders are made for pictures regardless of
    // it.
    RemoveLeftoverFolders();
    if (!settings.useCache) return;
    // Pruning reads the time of every file in the cache: once a day is enough.
    const fs::path dir = settings.cacheDir.empty() ? DefaultCacheDir() : settings.cacheDir;
    const fs::path stamp = dir / "pruned";
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    const auto last = fs::last_write_time(stamp, ec);
    // A missing stamp sets ec and leads to pruning. A stamp from the future, as after the clock
    // was set back, is not believed; otherwise pruning could stay off until that time came.
    if (!ec && now - last < std::chrono::hours(24) && last <= now) return;
    PruneCache(dir, now, CacheLimits{});
    // Only the stamp's modification time matters, so it is empty. If it can't be written, the next
    // call prunes again.
    StoreWhole(stamp, std::string());
}

RomProof ProveSwap(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& patched,
                   const Settings& settings, const PictureRequest& pictures) {
    RomProof out;
    const bool wantPictures = !pictures.original.empty();
    const fs::path cacheDir = settings.cacheDir.empty() ? DefaultCacheDir() : settings.cacheDir;
    // Each image's runs under its own key and role (original.txt,
    // patched.txt); the pair's pictures under the pair's key.
    const fs::path originalEntry = EntryBase(cacheDir, ImageKey(original, settings));
    const fs::path patchedEntry = EntryBase(cacheDir, ImageKey(patched, settings));
    const fs::path pairEntry = EntryBase(cacheDir, PairKey(original, patched, settings));
    const fs::path originalRunsFile = EntryFile(originalEntry, ".original.txt");
    const fs::path patchedRunsFile = EntryFile(patchedEntry, ".patched.txt");

    ImageRuns originalRuns, patchedRuns;
    bool haveOriginal = false, havePatched = false;
    if (settings.useCache) {
        bool ok = false;
        const std::string a = ReadWhole(originalRunsFile, ok);
        haveOriginal = ok && ParseRuns(a, originalRuns);
        const std::string b = ReadWhole(patchedRunsFile, ok);
        havePatched = ok && ParseRuns(b, patchedRuns);
        if (wantPictures) {
            // The pictures come from the runs that take them, one of each
            // image: unless the pair's are kept, both images are played.
            std::error_code ec;
            const bool picturesKept = fs::exists(EntryFile(pairEntry, ".original.png"), ec) &&
                                      fs::exists(EntryFile(pairEntry, ".patched.png"), ec);
            if (!picturesKept || !haveOriginal || !havePatched) haveOriginal = havePatched = false;
        }
        if (!haveOriginal) originalRuns = ImageRuns{};
        if (!havePatched) patchedRuns = ImageRuns{};
    }
    const bool have = haveOriginal && havePatched;

    // Used: pruning keeps them.
    if (haveOriginal) TouchCacheEntry(originalEntry);
    if (havePatched) TouchCacheEntry(patchedEntry);
    if (have && wantPictures) TouchCacheEntry(pairEntry);

    std::unique_ptr<ScratchFolder> pictureFolder;
    fs::path pictureDir;
    if (!have) {
        ImageRequest first;
        first.mame = settings.mame;
        first.frames = settings.frames;
        first.every = settings.every;
        first.budget = EffectiveBudget(settings);
        ImageRequest second = first;
        first.image = &original;
        first.scripts = OriginalScripts();
        second.image = &patched;
        second.scripts = PatchedScripts();
        if (wantPictures) {
            pictureFolder = ScratchFolder::Make(out.error);
            if (!pictureFolder) return out;
            pictureDir = pictureFolder->path() / "pictures";
            first.pictures = Script::Pad1;
            second.pictures = Script::Pad2;
            first.picturesDir = second.picturesDir = pictureDir;
        }
        ImageResult a, b;
        a.ok = haveOriginal;
        b.ok = havePatched;
        if (settings.parallelImages && !haveOriginal && !havePatched) {
            auto later = std::async(std::launch::async, [&] { return RunImage(second); });
            a = RunImage(first);
            b = later.get();
        } else {
            if (!haveOriginal) a = RunImage(first);
            if (a.ok && !havePatched) b = RunImage(second);
        }
        if (!a.ok || !b.ok) {
            // Both runs are waited for and named in a fixed order: the line
            // does not depend on which MAME ended first.
            out.error = !a.ok ? a.error : "the patched image: " + b.error;
            return out;
        }
        if (!haveOriginal) {
            originalRuns = std::move(a.runs);
            if (settings.useCache) StoreWhole(originalRunsFile, a.text);
        }
        if (!havePatched) {
            patchedRuns = std::move(b.runs);
            if (settings.useCache) StoreWhole(patchedRunsFile, b.text);
        }
    }

    out.ok = true;
    out.cached = have;
    out.proof = Compare(originalRuns, patchedRuns, settings.frames, settings.every);
    out.pictureFrame = out.proof.firstDifference >= 0
                           ? out.proof.firstDifference
                           : settings.frames - settings.frames % settings.every;
    out.original = std::move(originalRuns);
    out.patched = std::move(patchedRuns);
    if (wantPictures) {
        std::error_code ec;
        if (have) {
            fs::copy_file(EntryFile(pairEntry, ".original.png"), pictures.original,
                          fs::copy_options::overwrite_existing, ec);
            if (!ec)
                fs::copy_file(EntryFile(pairEntry, ".patched.png"), pictures.patched,
                              fs::copy_options::overwrite_existing, ec);
        } else {
            const fs::path a = pictureDir / PictureName(Script::Pad1, out.pictureFrame);
            const fs::path b = pictureDir / PictureName(Script::Pad2, out.pictureFrame);
            fs::copy_file(a, pictures.original, fs::copy_options::overwrite_existing, ec);
            if (!ec) fs::copy_file(b, pictures.patched, fs::copy_options::overwrite_existing, ec);
            if (!ec && settings.useCache) {
                CopyWhole(a, EntryFile(pairEntry, ".original.png"));
                CopyWhole(b, EntryFile(pairEntry, ".patched.png"));
            }
        }
        out.pictures = !ec;
    }
    return out;
}

}  // namespace joyvert::verify
