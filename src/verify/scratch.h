// Private working folders under the system's temporary folder (MAME's
// configuration, the Lua script, the images, the pictures of one run). Each
// holds a lock for as long as it is in use, so that the leftovers of a run
// that was killed can be told from the folders of runs still going, and
// removed by a later run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace joyvert::verify {

class ScratchFolder {
public:
    // A new folder, empty but for its lock, readable by this user only; null,
    // with why in error, when none can be made.
    static std::unique_ptr<ScratchFolder> Make(std::string& error);
    // The same under base instead of the system's temporary folder.
    static std::unique_ptr<ScratchFolder> MakeIn(const std::filesystem::path& base, std::string& error);
    ~ScratchFolder();  // removes the folder, then lets go of its lock
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    ScratchFolder() = default;
    std::filesystem::path path_;
#ifdef _WIN32
    void* lock_ = nullptr;
#else
    int lock_ = -1;
#endif
};

// Removes the folders killed runs left under base (the system's temporary
// folder when empty): only folders of ScratchFolder's own naming, real folders
// (a link is never followed) of this user, whose lock is free. Returns how many.
std::size_t RemoveLeftoverFolders(const std::filesystem::path& base = {});

}  // namespace joyvert::verify
