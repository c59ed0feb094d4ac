// How many ROM files a run will meet, counted by a walk of its own on its own
// thread, so that progress can show a total while the files are in hand: a
// count on the side costs only folder listings, and the run never waits for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>
#include <vector>

namespace joyvert {

struct CountedPath {
    std::filesystem::path path;
    bool folder = false;  // walked for ROM files; a file counts once, whatever its name
};

class RomCount {
public:
    RomCount() = default;
    ~RomCount();  // stops the count and waits for its thread
    RomCount(const RomCount&) = delete;
    RomCount& operator=(const RomCount&) = delete;

    // Starts counting the files of paths, in the background.
    void Start(std::vector<CountedPath> paths);
    // Ends the count early (it then never finishes) and waits for its thread.
    void Stop();

    // Files found so far; the total once Finished().
    std::size_t Found() const { return found_.load(std::memory_order_relaxed); }
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

private:
    void Count(const std::vector<CountedPath>& paths);

    std::atomic<std::size_t> found_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace joyvert
