#include "jobs/fs/rom_count.h"

#include <utility>

#include "jobs/fs/rom_walk.h"

namespace fs = std::filesystem;

namespace joyvert {

namespace {

// Thrown from the walk's callbacks to leave it at once.
struct Stopped {};

}  // namespace

RomCount::~RomCount() { Stop(); }

void RomCount::Start(std::vector<CountedPath> paths) {
    Stop();
    found_ = 0;
    finished_ = false;
    stop_ = false;
    thread_ = std::thread([this, paths = std::move(paths)] { Count(paths); });
}

void RomCount::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void RomCount::Count(const std::vector<CountedPath>& paths) {
    try {
        for (const CountedPath& p : paths) {
            if (stop_) throw Stopped();
            if (!p.folder) {
                found_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            WalkRomFiles(
                p.path,
                [this](const fs::path&, const FolderEntry&) {
                    if (stop_) throw Stopped();
                    found_.fetch_add(1, std::memory_order_relaxed);
                },
                // The run's own walk reports what cannot be listed.
                [this](const fs::path&, const std::error_code&) {
                    if (stop_) throw Stopped();
                });
        }
    } catch (const Stopped&) {
        return;
    } catch (const std::exception&) {
        // A count that cannot be finished is no total: progress goes on without one.
        return;
    }
    finished_.store(true, std::memory_order_release);
}

}  // namespace joyvert
