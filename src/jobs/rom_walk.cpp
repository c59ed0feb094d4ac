#include "jobs/rom_walk.h"

#include <cwctype>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace joyvert {

bool HasRomExtension(const fs::path& path) {
    std::wstring ext = path.extension().wstring();
    for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    static const wchar_t* const kExtensions[] = {L".bin", L".md", L".gen", L".smd"};
    for (const wchar_t* accepted : kExtensions) {
        if (ext == accepted) return true;
    }
    return false;
}

void WalkRomFiles(const fs::path& root, const std::function<void(const fs::path&)>& onFile,
                  const std::function<void(const fs::path&, const std::error_code&)>& onFolderError) {
    constexpr auto kOptions = fs::directory_options::skip_permission_denied;
    // One open folder per level of depth: memory follows the depth of the tree,
    // never the number of files in it.
    std::vector<fs::directory_iterator> open;
    std::vector<fs::path> openPaths;
    auto enter = [&](const fs::path& folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, kOptions, ec);
        if (ec) {
            if (onFolderError) onFolderError(folder, ec);
            return;
        }
        open.push_back(std::move(it));
        openPaths.push_back(folder);
    };
    enter(root);
    while (!open.empty()) {
        fs::directory_iterator& current = open.back();
        if (current == fs::directory_iterator()) {
            open.pop_back();
            openPaths.pop_back();
            continue;
        }
        const fs::directory_entry entry = *current;
        std::error_code ec;
        current.increment(ec);
        if (ec) {
            // The rest of this folder cannot be listed; go on with its parent.
            if (onFolderError) onFolderError(openPaths.back(), ec);
            current = fs::directory_iterator();
        }

        std::error_code typeError;
        const fs::file_status own = entry.symlink_status(typeError);
        if (!typeError && fs::is_directory(own)) {
            enter(entry.path());  // its contents come next, before its siblings
        } else if (entry.is_regular_file(typeError) && !typeError && HasRomExtension(entry.path())) {
            onFile(entry.path());
        }
    }
}

}  // namespace joyvert
